/*
 * Converts the hole-punching payload to compact bytes and back. Flags, error, firewall and round
 * are written every time, followed by up to four optional parts in ascending flag order. The
 * encoder derives the flags and the buffer size from the same fields it then writes, and the
 * decoder uses the flags to choose what to read. crypto.cpp seals the encoder's output and feeds
 * opened bytes to the decoder.
 */
#include "meshquill-dht/compact_encoding/holepunch_payload.hpp"

#include "meshquill-dht/encoding_try.hpp"

namespace meshquill_dht::compact_encoding {

namespace {
// CONNECTED and PUNCHING are the values themselves and add no bytes to the body; the other four
// each announce a part. A punching sender that includes only its token has flags 2 | 16 = 18.
enum Flag : std::uint64_t {
  CONNECTED = 1,
  PUNCHING = 2,
  ADDRESSES = 4,
  REMOTE_ADDRESS = 8,
  TOKEN = 16,
  REMOTE_TOKEN = 32,
};
}  // namespace

EncodingResult<std::vector<std::uint8_t>> encode_holepunch_payload(const HolepunchPayload& p) {
  std::uint64_t flags = 0;
  if (p.connected) flags |= CONNECTED;
  if (p.punching) flags |= PUNCHING;
  // Tests presence, not content, so an empty address list still sets the bit and is written.
  if (p.addresses) flags |= ADDRESSES;
  if (p.remote_address) flags |= REMOTE_ADDRESS;
  if (p.token) flags |= TOKEN;
  if (p.remote_token) flags |= REMOTE_TOKEN;

  // Sized from the values themselves, so a large error, firewall or round still fits.
  std::size_t size = uint_size(flags) + uint_size(p.error) + uint_size(p.firewall) + uint_size(p.round);
  if (p.addresses) size += ipv4_peer_array_size(p.addresses->size());
  if (p.remote_address) size += IPV4_PEER_SIZE;
  if (p.token) size += 32;
  if (p.remote_token) size += 32;

  auto state = EncodingState::with_size(size);
  encode_uint(state, flags);
  encode_uint(state, p.error);
  encode_uint(state, p.firewall);
  encode_uint(state, p.round);
  // Same order as the flag bits; the parts carry no tags of their own, so the decoder would
  // misread any other order.
  if (p.addresses) MESHQUILL_DHT_TRY(encode_ipv4_peer_array(state, *p.addresses));
  if (p.remote_address) MESHQUILL_DHT_TRY(encode_ipv4_peer(state, *p.remote_address));
  if (p.token) encode_fixed32(state, *p.token);
  if (p.remote_token) encode_fixed32(state, *p.remote_token);
  return std::move(state).finish();
}

EncodingResult<HolepunchPayload> decode_holepunch_payload(std::span<const std::uint8_t> bytes) {
  auto state = EncodingState::from_bytes(bytes);
  HolepunchPayload p;
  MESHQUILL_DHT_TRY_DECODE(flags, decode_uint(state));
  MESHQUILL_DHT_TRY_DECODE(error, decode_uint(state));
  MESHQUILL_DHT_TRY_DECODE(firewall, decode_uint(state));
  MESHQUILL_DHT_TRY_DECODE(round, decode_uint(state));
  // The masked value becomes a bool, true for any nonzero result: flags of 18 give connected false
  // here and punching true below.
  p.connected = flags & CONNECTED;
  p.punching = flags & PUNCHING;
  p.error = error;
  p.firewall = firewall;
  p.round = round;
  // A part whose bit is clear is not read and its field stays empty, so the next part starts where
  // the last one read ended.
  if (flags & ADDRESSES) {
    MESHQUILL_DHT_TRY_DECODE(addresses, decode_ipv4_peer_array(state));
    p.addresses = std::move(addresses);
  }
  if (flags & REMOTE_ADDRESS) {
    MESHQUILL_DHT_TRY_DECODE(remote, decode_ipv4_peer(state));
    p.remote_address = std::move(remote);
  }
  if (flags & TOKEN) {
    MESHQUILL_DHT_TRY_DECODE(token, decode_fixed32(state));
    p.token = token;
  }
  if (flags & REMOTE_TOKEN) {
    MESHQUILL_DHT_TRY_DECODE(remote_token, decode_fixed32(state));
    p.remote_token = remote_token;
  }
  return p;
}

}  // namespace meshquill_dht::compact_encoding
