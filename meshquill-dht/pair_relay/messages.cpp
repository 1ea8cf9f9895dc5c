/*
 * Converts the relay channel's messages to and from bytes and queues the withdrawal of a token.
 * Encoder and decoder must handle the fields in the same order, since nothing in the bytes names
 * them.
 */
#include "meshquill-dht/pair_relay/messages.hpp"

#include <algorithm>

#include "meshquill-dht/chanmux.hpp"
#include "meshquill-dht/encoding_try.hpp"

namespace meshquill_dht::pair_relay {

namespace ce = compact_encoding;

std::vector<std::uint8_t> encode_pair(const PairMessage& m) {
  // The size is exact: with both integers below 253, each takes one byte and the message is 1 + 32
  // + 1 + 1 = 35 bytes.
  auto state = EncodingState::with_size(1 + m.token.size() + ce::uint_size(m.stream_id) + ce::uint_size(m.seq));
  ce::encode_byte(state, m.is_initiator ? 1 : 0);
  ce::encode_fixed32(state, m.token);
  ce::encode_uint(state, m.stream_id);
  ce::encode_uint(state, m.seq);
  return std::move(state).finish();
}

EncodingResult<PairMessage> decode_pair(std::span<const std::uint8_t> bytes) {
  auto state = EncodingState::from_bytes(bytes);
  PairMessage m;
  MESHQUILL_DHT_TRY_DECODE(flags, ce::decode_byte(state));
  // Only bit 0 is looked at, so flags 3 reads the same as flags 1.
  m.is_initiator = (flags & 1) != 0;
  MESHQUILL_DHT_TRY_DECODE(token, ce::decode_fixed32(state));
  m.token = token;
  MESHQUILL_DHT_TRY_DECODE(stream_id, ce::decode_uint(state));
  m.stream_id = stream_id;
  MESHQUILL_DHT_TRY_DECODE(seq, ce::decode_uint(state));
  m.seq = seq;
  return m;
}

std::vector<std::uint8_t> encode_unpair(const Bytes32& token) {
  std::vector<std::uint8_t> out(UNPAIR_LEN, 0);
  // Byte 0 stays zero as the flags; the 32 token bytes fill the rest.
  std::copy(token.begin(), token.end(), out.begin() + 1);
  return out;
}

std::expected<void, ChanmuxError> send_unpair(chanmux::Channel& channel, const Bytes32& token) {
  auto payload = encode_unpair(token);
  auto queued = channel.try_send(UNPAIR, payload);
  if (!queued) return std::unexpected(queued.error());
  // The send itself did not fail here, but the message was not queued.
  if (!*queued) return std::unexpected(ChanmuxError(ChanmuxError::Internal{"session send queue full"}));
  return {};
}

}  // namespace meshquill_dht::pair_relay
