/*
 * Wraps a client's sealed payload for sending and checks the reply before its payload is used.
 * Both directions share the messages codec and differ in the mode they carry.
 */
#include "meshquill-dht/peerdht/holepunch_message.hpp"

namespace meshquill_dht::peerdht {

EncodingResult<std::vector<uint8_t>> encode_holepunch_message(uint64_t id, std::vector<uint8_t> payload,
                                                              std::optional<Ipv4Peer> peer_address) {
  const HolepunchMessage message{modes::FROM_CLIENT, id, std::move(payload), std::move(peer_address)};
  return messages::encode_holepunch(message);
}

std::expected<HolepunchReply, RouterError> decode_holepunch_reply(std::span<const uint8_t> value,
                                                                 const Ipv4Peer& sent_to,
                                                                 const Ipv4Peer& replied_from,
                                                                 const Ipv4Peer& node) {
  // One error serves all three refusals, so a caller cannot tell which check failed.
  const auto bad = [] { return std::unexpected(RouterError(RouterError::BadHolepunchReply{})); };
  auto decoded = messages::decode_holepunch(value);
  if (!decoded) return bad();
  if (decoded->mode != modes::REPLY) return bad();
  if (sent_to.host != replied_from.host || sent_to.port != replied_from.port) return bad();
  return HolepunchReply{.from = Ipv4Peer{replied_from.host, replied_from.port},
                        .node = node,
                        .payload = std::move(decoded->payload),
                        .peer_address = decoded->peer_address ? std::move(*decoded->peer_address) : sent_to};
}

}  // namespace meshquill_dht::peerdht
