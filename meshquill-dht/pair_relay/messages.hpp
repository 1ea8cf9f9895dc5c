#pragma once
// The pairing-relay channel: the messages a peer exchanges with a relay node that joins its
// Drift stream with the other peer's. Each peer opens a Chanmux channel of the protocol below
// (id: the public key of its connection to the relay) and sends Pair with the token both peers
// know and the id of the Drift stream to be joined; the relay answers each side with Pair (same
// token, same initiator flag) carrying the relay's stream id for that side. Unpair withdraws a
// token. This side writes Pair and Unpair and reads Pair.
//
//   Pair    flags (bit 0: initiator), token (32 bytes), stream id (uint), seq (uint)
//   Unpair  flags (0), token (32 bytes)
//
// Integers are compact uints; bytes after seq are ignored.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/error.hpp"

namespace meshquill_dht::chanmux {
class Channel;
}

namespace meshquill_dht::pair_relay {

// The channel's protocol name; relays match on these exact bytes.
inline constexpr std::string_view PROTOCOL = "blind-relay";

// Message types on the channel.
inline constexpr std::uint32_t PAIR = 0;
inline constexpr std::uint32_t UNPAIR = 1;

inline constexpr std::size_t UNPAIR_LEN = 33;

struct PairMessage {
  bool is_initiator = false;
  Bytes32 token{};
  // A request: the local id of the stream to join. The answer: the relay's id for this side.
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;  // written as 0, not used on reading

  friend bool operator==(const PairMessage&, const PairMessage&) = default;
};

std::vector<std::uint8_t> encode_pair(const PairMessage& m);
EncodingResult<PairMessage> decode_pair(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encode_unpair(const Bytes32& token);

// Queues Unpair on the channel without waiting: the channel's error when the session has ended,
// Internal "session send queue full" when it has no room for it now.
std::expected<void, ChanmuxError> send_unpair(chanmux::Channel& channel, const Bytes32& token);

}  // namespace meshquill_dht::pair_relay
