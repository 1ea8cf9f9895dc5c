/*
 * Decides which relay key a side offers, if any, and looks up the addresses known for a key; both
 * functions only read what they are given.
 */
#include "meshquill-dht/peerdht/relay/select.hpp"

namespace meshquill_dht::peerdht::relay::select {

std::optional<Bytes32> choose_relay(const RelayThrough& through, rt::Random& random) {
  if (const auto* fixed = std::get_if<RelayThrough::Fixed>(&through.value)) return fixed->key;
  if (const auto* list = std::get_if<RelayThrough::List>(&through.value)) {
    if (list->keys.empty()) return std::nullopt;
    // The empty list has returned already, so the bound is at least 1; with three keys the index
    // is 0, 1 or 2.
    return list->keys[random.below(static_cast<std::uint32_t>(list->keys.size()))];
  }
  const auto& callback = std::get<RelayThrough::Callback>(through.value);
  if (!callback.choose || !*callback.choose) return std::nullopt;
  return (*callback.choose)();
}

std::vector<Ipv4Peer> addresses_of(const std::vector<RelayNode>& nodes, const Bytes32& relay_key) {
  std::vector<Ipv4Peer> out;
  for (const auto& node : nodes) {
    if (node.public_key == relay_key) out.push_back(node.address);
  }
  return out;
}

}  // namespace meshquill_dht::peerdht::relay::select
