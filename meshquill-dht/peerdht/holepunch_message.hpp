#pragma once
// The client's side of a PEER_HOLEPUNCH value: the message it sends (mode 0) and the check of the
// reply that the relaying node passes back (mode 4) before the sealed payload in it is opened.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "meshquill-dht/error.hpp"
#include "meshquill-dht/messages.hpp"

namespace meshquill_dht::peerdht {

// An accepted reply; its payload is still sealed.
struct HolepunchReply {
  Ipv4Peer from;                // where the response came from (the address it was sent to)
  Ipv4Peer node;                // the caller's node address
  std::vector<uint8_t> payload;
  Ipv4Peer peer_address;        // the reply's, or the address the request went to
  friend bool operator==(const HolepunchReply&, const HolepunchReply&) = default;
};

EncodingResult<std::vector<uint8_t>> encode_holepunch_message(uint64_t id, std::vector<uint8_t> payload,
                                                              std::optional<Ipv4Peer> peer_address);

// Refuses (always with "bad holepunch reply") a value that does not decode, is not a reply, or
// came from another address than the request went to. The id is not compared.
std::expected<HolepunchReply, RouterError> decode_holepunch_reply(std::span<const uint8_t> value,
                                                                 const Ipv4Peer& sent_to,
                                                                 const Ipv4Peer& replied_from,
                                                                 const Ipv4Peer& node);

}  // namespace meshquill_dht::peerdht
