#pragma once
// The relay node a side offers before any pairing: the relay setting of a connect or a server.

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "meshquill-dht/compact_encoding.hpp"
#include "rt/random.hpp"

namespace meshquill_dht::peerdht::relay {

// A pairing relay a side knows: its DHT address and its public key.
struct RelayNode {
  Ipv4Peer address;
  Bytes32 public_key{};
  friend bool operator==(const RelayNode&, const RelayNode&) = default;
};

struct RelayThrough {
  // Always this key.
  struct Fixed {
    Bytes32 key{};
  };
  // One entry drawn uniformly at random; none when the list is empty.
  struct List {
    std::vector<Bytes32> keys;
  };
  // Whatever the function answers.
  struct Callback {
    std::shared_ptr<std::function<std::optional<Bytes32>()>> choose;
  };
  std::variant<Fixed, List, Callback> value;
};

}  // namespace meshquill_dht::peerdht::relay

namespace meshquill_dht::peerdht::relay::select {

std::optional<Bytes32> choose_relay(const RelayThrough& through, rt::Random& random = rt::secure_random());

// The addresses that the list knows for the relay with this key, in list order.
std::vector<Ipv4Peer> addresses_of(const std::vector<RelayNode>& nodes, const Bytes32& relay_key);

}  // namespace meshquill_dht::peerdht::relay::select

namespace meshquill_dht::peerdht {
using relay::RelayNode;
using relay::RelayThrough;
}
