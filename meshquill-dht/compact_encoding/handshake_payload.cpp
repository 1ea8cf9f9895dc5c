/*
 * Writes and reads the handshake payload: version, flags, error and firewall come first, then the
 * optional parts in ascending flag order. flags_of decides which parts are present, size_of counts
 * their bytes and encode_handshake_payload writes them, so all three must agree on the same
 * conditions. The decoder trusts only the flags to know what comes next and hands the structured
 * parts to helpers that advance one shared state. It stops right after the version if that is not
 * the supported one.
 */
#include "meshquill-dht/compact_encoding/handshake_payload.hpp"

#include <algorithm>
#include <utility>

#include "meshquill-dht/encoding_try.hpp"

namespace meshquill_dht::compact_encoding {
namespace {

namespace flag {
// Each bit announces one optional part. A payload with only IPv4 addresses and a secret stream has
// flags 2 | 16 = 18; with every part present the flags are 127.
constexpr uint64_t HOLEPUNCH = 1, ADDRESSES4 = 2, ADDRESSES6 = 4, DRIFT = 8, SECRET_STREAM = 16,
                   RELAY_THROUGH = 32, RELAY_ADDRESSES = 64;
}

// Each relay is a pair of IPv4 addresses with no length or separator. The decoder also uses this
// size to limit how much it reserves.
constexpr size_t HOLEPUNCH_RELAY_SIZE = 2 * IPV4_PEER_SIZE;
// One byte each for version and flags, then the public key and the token: 66 bytes.
constexpr size_t RELAY_THROUGH_SIZE = 1 + 1 + 32 + 32;

uint64_t flags_of(const HandshakePayload& p) {
  uint64_t flags = 0;
  if (p.holepunch) flags |= flag::HOLEPUNCH;
  // For addresses4 and addresses6 an empty list means absent and sets no flag. relay_addresses is
  // tested for presence instead, so an empty list there still sets its bit and is written as an
  // array of no elements.
  if (!p.addresses4.empty()) flags |= flag::ADDRESSES4;
  if (!p.addresses6.empty()) flags |= flag::ADDRESSES6;
  if (p.drift) flags |= flag::DRIFT;
  if (p.secret_stream) flags |= flag::SECRET_STREAM;
  if (p.relay_through) flags |= flag::RELAY_THROUGH;
  if (p.relay_addresses) flags |= flag::RELAY_ADDRESSES;
  return flags;
}

// Expects flags to come from flags_of on the same payload. The leading 1 is the version byte;
// every other term matches one write in encode_handshake_payload.
size_t size_of(const HandshakePayload& p, uint64_t flags) {
  // error and firewall are sized by value: a code relayed from a peer may be 253 or more.
  size_t size = 1 + uint_size(flags) + uint_size(p.error) + uint_size(p.firewall);
  if (p.holepunch) {
    size += uint_size(p.holepunch->id) + uint_size(p.holepunch->relays.size()) +
            HOLEPUNCH_RELAY_SIZE * p.holepunch->relays.size();
  }
  if (!p.addresses4.empty()) size += ipv4_peer_array_size(p.addresses4.size());
  if (!p.addresses6.empty()) size += ipv6_peer_array_size(p.addresses6.size());
  // The 2 covers the version and the feature bits, written as 1 and as 0 or 1, so a byte each; id
  // and seq can be large and are sized by value.
  if (p.drift) size += 2 + uint_size(p.drift->id) + uint_size(p.drift->seq);
  if (p.secret_stream) size += 1;
  if (p.relay_through) size += RELAY_THROUGH_SIZE;
  if (p.relay_addresses) size += ipv4_peer_array_size(p.relay_addresses->size());
  return size;
}

}  // namespace

EncodingResult<std::vector<uint8_t>> encode_handshake_payload(const HandshakePayload& p) {
  const uint64_t flags = flags_of(p);
  auto state = EncodingState::with_size(size_of(p, flags));
  // The constant is written, not p.version, so a payload that was decoded with a different version
  // goes out as version 1.
  encode_uint(state, HandshakePayload::VERSION);
  encode_uint(state, flags);
  encode_uint(state, p.error);
  encode_uint(state, p.firewall);
  if (p.holepunch) {
    encode_uint(state, p.holepunch->id);
    // The relays are written by hand as a count and then address pairs, in the order
    // decode_holepunch_info reads them.
    encode_uint(state, p.holepunch->relays.size());
    for (const auto& relay : p.holepunch->relays) {
      MESHQUILL_DHT_TRY(encode_ipv4_peer(state, relay.relay_address));
      MESHQUILL_DHT_TRY(encode_ipv4_peer(state, relay.peer_address));
    }
  }
  if (!p.addresses4.empty()) MESHQUILL_DHT_TRY(encode_ipv4_peer_array(state, p.addresses4));
  if (!p.addresses6.empty()) MESHQUILL_DHT_TRY(encode_ipv6_peer_array(state, p.addresses6));
  if (p.drift) {
    encode_uint(state, 1);  // version
    // The reusable socket setting occupies bit 0 of a feature integer, which leaves the higher
    // bits at zero.
    encode_uint(state, p.drift->reusable_socket ? 1 : 0);
    encode_uint(state, p.drift->id);
    encode_uint(state, p.drift->seq);
  }
  if (p.secret_stream) encode_uint(state, 1);  // version
  if (p.relay_through) {
    encode_uint(state, 1);  // version
    encode_uint(state, 0);  // flags
    encode_fixed32(state, p.relay_through->public_key);
    encode_fixed32(state, p.relay_through->token);
  }
  if (p.relay_addresses) MESHQUILL_DHT_TRY(encode_ipv4_peer_array(state, *p.relay_addresses));
  return std::move(state).finish();
}

// Starts at the state's current position and leaves it just after the last relay, where the caller
// reads the next part.
EncodingResult<HolepunchInfo> decode_holepunch_info(EncodingState& state) {
  HolepunchInfo info;
  MESHQUILL_DHT_TRY_DECODE(id, decode_uint(state));
  info.id = id;
  MESHQUILL_DHT_TRY_DECODE(count, decode_array_length(state));
  // count comes from the input, so the reservation is capped by the whole relays the remaining
  // bytes could hold: with room for 3 and a count of 1000, only 3 are reserved. The loop still
  // runs to count and ends with an error when the bytes run out.
  info.relays.reserve(std::min<uint64_t>(count, state.remaining() / HOLEPUNCH_RELAY_SIZE));
  for (uint64_t i = 0; i < count; ++i) {
    MESHQUILL_DHT_TRY_DECODE(relay_address, decode_ipv4_peer(state));
    MESHQUILL_DHT_TRY_DECODE(peer_address, decode_ipv4_peer(state));
    info.relays.push_back(HolepunchRelay{std::move(relay_address), std::move(peer_address)});
  }
  return info;
}

// The version is stored as read and not compared with 1. Only bit 0 of features is used: a value
// of 3 means a reusable socket, 2 does not.
EncodingResult<DriftInfo> decode_drift_info(EncodingState& state) {
  DriftInfo info;
  MESHQUILL_DHT_TRY_DECODE(version, decode_uint(state));
  MESHQUILL_DHT_TRY_DECODE(features, decode_uint(state));
  MESHQUILL_DHT_TRY_DECODE(id, decode_uint(state));
  MESHQUILL_DHT_TRY_DECODE(seq, decode_uint(state));
  info.version = version;
  info.reusable_socket = (features & 1) != 0;
  info.id = id;
  info.seq = seq;
  return info;
}

EncodingResult<RelayThroughInfo> decode_relay_through(EncodingState& state) {
  RelayThroughInfo info;
  MESHQUILL_DHT_TRY_DECODE(version, decode_uint(state));
  // It must still be read, since the public key starts right after it.
  MESHQUILL_DHT_TRY_DECODE(flags, decode_uint(state));  // carries nothing yet
  (void)flags;
  MESHQUILL_DHT_TRY_DECODE(public_key, decode_fixed32(state));
  MESHQUILL_DHT_TRY_DECODE(token, decode_fixed32(state));
  info.version = version;
  info.public_key = public_key;
  info.token = token;
  return info;
}

EncodingResult<HandshakePayload> decode_handshake_payload(std::span<const uint8_t> bytes) {
  auto state = EncodingState::from_bytes(bytes);
  HandshakePayload p;
  MESHQUILL_DHT_TRY_DECODE(version, decode_uint(state));
  p.version = version;
  // Another version is a success, not an error, because the layout after the version is known only
  // for version 1. Callers have to check version before they use the other fields.
  if (version != HandshakePayload::VERSION) return p;

  MESHQUILL_DHT_TRY_DECODE(flags, decode_uint(state));
  MESHQUILL_DHT_TRY_DECODE(error, decode_uint(state));
  MESHQUILL_DHT_TRY_DECODE(firewall, decode_uint(state));
  p.error = error;
  p.firewall = firewall;
  // Parts carry no overall length, so none can be skipped and they must be read in the order
  // written. A flag above 64 is ignored, and the bytes of its part stay unread at the end; new
  // parts therefore belong after the existing ones.
  if (flags & flag::HOLEPUNCH) {
    MESHQUILL_DHT_TRY_DECODE(holepunch, decode_holepunch_info(state));
    p.holepunch = std::move(holepunch);
  }
  if (flags & flag::ADDRESSES4) {
    MESHQUILL_DHT_TRY_DECODE(addresses, decode_ipv4_peer_array(state));
    p.addresses4 = std::move(addresses);
  }
  if (flags & flag::ADDRESSES6) {
    MESHQUILL_DHT_TRY_DECODE(addresses, decode_ipv6_peer_array(state));
    p.addresses6 = std::move(addresses);
  }
  if (flags & flag::DRIFT) {
    MESHQUILL_DHT_TRY_DECODE(drift, decode_drift_info(state));
    p.drift = drift;
  }
  if (flags & flag::SECRET_STREAM) {
    MESHQUILL_DHT_TRY_DECODE(secret_version, decode_uint(state));
    p.secret_stream = SecretStreamInfo{secret_version};
  }
  if (flags & flag::RELAY_THROUGH) {
    MESHQUILL_DHT_TRY_DECODE(relay_through, decode_relay_through(state));
    p.relay_through = relay_through;
  }
  if (flags & flag::RELAY_ADDRESSES) {
    MESHQUILL_DHT_TRY_DECODE(addresses, decode_ipv4_peer_array(state));
    // Assigned even if the array is empty, which keeps an empty list distinct from an absent one.
    p.relay_addresses = std::move(addresses);
  }
  return p;
}

}  // namespace meshquill_dht::compact_encoding
