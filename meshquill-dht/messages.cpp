/*
 * Builds and reads the binary form of requests, responses and the handshake and holepunch values.
 * Each encoder derives flags for the optional fields, adds up the exact size, allocates once and
 * writes the fields in a fixed order; the matching decoder reads the flags first and then the same
 * fields in the same order. Fields carry no names on the wire, so flags, size, write order and
 * read order must change together. A failed step ends the function at once and its error goes to
 * the caller.
 */
#include "meshquill-dht/messages.hpp"

#include "meshquill-dht/encoding_try.hpp"

#include <array>
#include <utility>

namespace meshquill_dht {

namespace ce = compact_encoding;

std::string_view commands::peer_command_name(uint64_t command) noexcept {
  static constexpr std::array<std::string_view, 11> names{
      "PEER_HANDSHAKE", "PEER_HOLEPUNCH", "FIND_PEER",     "LOOKUP",        "ANNOUNCE", "UNANNOUNCE",
      "MUTABLE_PUT",    "MUTABLE_GET",    "IMMUTABLE_PUT", "IMMUTABLE_GET", "PLUGIN"};
  // The position in the array is the command number, so the order of the names matters. The range
  // test comes before the index is used.
  return command < names.size() ? names[command] : "unknown command";
}

namespace messages {
namespace {

namespace request_flags {
// ID, TOKEN and VALUE have the same bits in requests and responses, while 4 and 8 mean different
// things in each. The message type must therefore be known before those two are read.
constexpr uint8_t ID = 1, TOKEN = 2, INTERNAL = 4, TARGET = 8, VALUE = 16;
}
namespace response_flags {
constexpr uint8_t ID = 1, TOKEN = 2, CLOSER_NODES = 4, ERROR = 8, VALUE = 16;
}
// With a 6-byte address this comes to 10 bytes.
constexpr size_t HEADER_SIZE = 4 + ce::IPV4_PEER_SIZE;  // type, flags, tid, to

// Presence decides, not length: a present but empty value is still sized, flagged and written, so
// the receiver can tell it from an absent one.
size_t optional_buffer_size(const std::optional<std::vector<uint8_t>>& value) {
  return value ? ce::buffer_size(value->size()) : 0;
}

// Optional address of the peer message layouts: 6 bytes when present.
size_t optional_peer_size(const std::optional<Ipv4Peer>& peer) {
  return peer ? ce::IPV4_PEER_SIZE : 0;
}

EncodingResult<void> encode_optional_peer(EncodingState& state, const std::optional<Ipv4Peer>& peer) {
  if (!peer) return {};
  return ce::encode_ipv4_peer(state, *peer);
}

// When the field is absent nothing is read and the position stays put, so the next field starts
// where this one would have. The other optional decoders work the same way.
EncodingResult<std::optional<Ipv4Peer>> decode_optional_peer(EncodingState& state, bool present) {
  if (!present) return std::optional<Ipv4Peer>{};
  MESHQUILL_DHT_TRY_DECODE(peer, ce::decode_ipv4_peer(state));
  return std::optional<Ipv4Peer>(std::move(peer));
}

EncodingResult<std::optional<Bytes32>> decode_optional_fixed32(EncodingState& state, bool present) {
  if (!present) return std::optional<Bytes32>{};
  MESHQUILL_DHT_TRY_DECODE(bytes, ce::decode_fixed32(state));
  return std::optional<Bytes32>(bytes);
}

EncodingResult<std::optional<std::vector<uint8_t>>> decode_optional_buffer(EncodingState& state,
                                                                          bool present) {
  if (!present) return std::optional<std::vector<uint8_t>>{};
  MESHQUILL_DHT_TRY_DECODE(bytes, ce::decode_buffer(state));
  return std::optional<std::vector<uint8_t>>(std::move(bytes));
}

// type, flags, tid and `to`, common to both datagram kinds.
EncodingResult<void> encode_header(EncodingState& state, uint8_t type, uint8_t flags, uint16_t tid,
                                   const Ipv4Peer& to) {
  ce::encode_byte(state, type);
  ce::encode_byte(state, flags);
  ce::encode_u16(state, tid);
  // The result of the address step is the result of the whole header, so callers have to check it.
  return ce::encode_ipv4_peer(state, to);
}

}  // namespace

EncodingResult<std::vector<uint8_t>> encode_request(const RpcRequest& r) {
  uint8_t flags = 0;
  if (r.id) flags |= request_flags::ID;
  if (r.token) flags |= request_flags::TOKEN;
  // This flag is the whole encoding of `internal`; no bytes follow for it.
  if (r.internal) flags |= request_flags::INTERNAL;
  if (r.target) flags |= request_flags::TARGET;
  if (r.value) flags |= request_flags::VALUE;

  // Uses the same presence tests as the flags above and the writes below. With an id, a target, a
  // command that takes one byte and nothing else, the size is 10 + 32 + 1 + 32 = 75.
  const size_t size = HEADER_SIZE + (r.id ? 32 : 0) + (r.token ? 32 : 0) +
                      ce::uint_size(r.command) + (r.target ? 32 : 0) + optional_buffer_size(r.value);
  auto state = EncodingState::with_size(size);
  MESHQUILL_DHT_TRY(encode_header(state, REQUEST_TYPE, flags, r.tid, r.to));
  if (r.id) ce::encode_fixed32(state, *r.id);
  if (r.token) ce::encode_fixed32(state, *r.token);
  // The command has no flag: it is always written, between the token and the target.
  ce::encode_uint(state, r.command);
  if (r.target) ce::encode_fixed32(state, *r.target);
  if (r.value) ce::encode_buffer(state, *r.value);
  return std::move(state).finish();
}

EncodingResult<std::vector<uint8_t>> encode_response(const RpcResponse& r) {
  uint8_t flags = 0;
  if (r.id) flags |= response_flags::ID;
  if (r.token) flags |= response_flags::TOKEN;
  // An empty node list and an error of 0 are left out altogether, so a receiver cannot tell them
  // from absent fields.
  if (!r.closer_nodes.empty()) flags |= response_flags::CLOSER_NODES;
  if (r.error != 0) flags |= response_flags::ERROR;
  if (r.value) flags |= response_flags::VALUE;

  const size_t size = HEADER_SIZE + (r.id ? 32 : 0) + (r.token ? 32 : 0) +
                      (r.closer_nodes.empty() ? 0 : ce::ipv4_peer_array_size(r.closer_nodes.size())) +
                      (r.error != 0 ? ce::uint_size(r.error) : 0) + optional_buffer_size(r.value);
  auto state = EncodingState::with_size(size);
  MESHQUILL_DHT_TRY(encode_header(state, RESPONSE_TYPE, flags, r.tid, r.to));
  if (r.id) ce::encode_fixed32(state, *r.id);
  if (r.token) ce::encode_fixed32(state, *r.token);
  if (!r.closer_nodes.empty()) MESHQUILL_DHT_TRY(ce::encode_ipv4_peer_array(state, r.closer_nodes));
  if (r.error != 0) ce::encode_uint(state, r.error);
  if (r.value) ce::encode_buffer(state, *r.value);
  return std::move(state).finish();
}

EncodingResult<std::vector<Ipv4Peer>> decode_closer_nodes(EncodingState& state) {
  return ce::decode_ipv4_peer_array(state);
}

// Reads the four fixed bytes by hand, then the shared fields, then the part that depends on the
// type. Flag bits above 16 are ignored, and bytes after the last field are not reported.
EncodingResult<RpcMessage> decode_message(std::span<const uint8_t> datagram) {
  // Must come first, since the type byte is read right after it.
  if (datagram.empty()) return std::unexpected(EncodingError{EncodingError::OutOfBounds{1, 0}});
  const uint8_t type = datagram[0];
  // The low four bits mark the protocol; the high four tell request from response further down.
  // Because this precedes the length test, a short datagram of another kind is reported by its
  // type.
  if ((type & 0x0F) != 0x03) {
    // The family error kind doubles as "not a DHT message type".
    return std::unexpected(EncodingError{EncodingError::InvalidIpFamily{type}});
  }
  if (datagram.size() < 4) {
    // Reports how much of the two-byte tid is there: 1 for a datagram of three bytes, 0 for one or
    // two.
    const uint64_t have = datagram.size() >= 2 ? datagram.size() - 2 : 0;
    return std::unexpected(EncodingError{EncodingError::OutOfBounds{2, have}});
  }

  auto state = EncodingState::from_bytes(datagram);
  const uint8_t flags = datagram[1];
  // Low byte first: 0x34, 0x12 is tid 0x1234. This has to agree with the order in which encode_u16
  // writes it.
  const uint16_t tid = uint16_t(datagram[2] | (datagram[3] << 8));
  // Moves the reader past the four bytes already taken by hand.
  state.start = 4;

  MESHQUILL_DHT_TRY_DECODE(to, ce::decode_ipv4_peer(state));
  // Bits 1 and 2 can be read before the type is looked at, because both kinds use them for id and
  // token.
  MESHQUILL_DHT_TRY_DECODE(id, decode_optional_fixed32(state, flags & 1));
  MESHQUILL_DHT_TRY_DECODE(token, decode_optional_fixed32(state, flags & 2));

  // High bits of 0 mean a request, as in 0x03; any other value is read as a response.
  if ((type & 0xF0) == 0) {
    RpcRequest request;
    request.tid = tid;
    // Moving `to` is fine here although the response part moves it too: this branch returns, or
    // fails, before reaching that code.
    request.to = std::move(to);
    request.id = id;
    request.token = token;
    MESHQUILL_DHT_TRY_DECODE(command, ce::decode_uint(state));
    request.command = command;
    request.internal = flags & request_flags::INTERNAL;
    MESHQUILL_DHT_TRY_DECODE(target, decode_optional_fixed32(state, flags & request_flags::TARGET));
    request.target = target;
    MESHQUILL_DHT_TRY_DECODE(value, decode_optional_buffer(state, flags & request_flags::VALUE));
    request.value = std::move(value);
    return RpcMessage(std::move(request));
  }

  RpcResponse response;
  response.tid = tid;
  response.to = std::move(to);
  response.id = id;
  response.token = token;
  // Without the flag the list keeps its initial state, just as the error does below.
  if (flags & response_flags::CLOSER_NODES) {
    MESHQUILL_DHT_TRY_DECODE(nodes, decode_closer_nodes(state));
    response.closer_nodes = std::move(nodes);
  }
  if (flags & response_flags::ERROR) {
    MESHQUILL_DHT_TRY_DECODE(error, ce::decode_uint(state));
    response.error = error;
  }
  MESHQUILL_DHT_TRY_DECODE(value, decode_optional_buffer(state, flags & response_flags::VALUE));
  response.value = std::move(value);
  return RpcMessage(std::move(response));
}

// ---------------------------------------------------------------------------------------------
// PEER_HANDSHAKE and PEER_HOLEPUNCH values

EncodingResult<std::vector<uint8_t>> encode_handshake(const HandshakeMessage& m) {
  // Both addresses present give 3, the largest value, which the size counts as one byte.
  const uint8_t flags = (m.peer_address ? 1 : 0) | (m.relay_address ? 2 : 0);
  const size_t size = 1 + ce::uint_size(m.mode) + ce::buffer_size(m.noise.size()) +
                      optional_peer_size(m.peer_address) + optional_peer_size(m.relay_address);
  auto state = EncodingState::with_size(size);
  ce::encode_uint(state, flags);
  ce::encode_uint(state, m.mode);
  ce::encode_buffer(state, m.noise);
  // The peer address goes before the relay address. Both have the same layout, so a swap on one
  // side would still decode, but with the two exchanged.
  MESHQUILL_DHT_TRY(encode_optional_peer(state, m.peer_address));
  MESHQUILL_DHT_TRY(encode_optional_peer(state, m.relay_address));
  return std::move(state).finish();
}

EncodingResult<HandshakeMessage> decode_handshake(std::span<const uint8_t> bytes) {
  auto state = EncodingState::from_bytes(bytes);
  HandshakeMessage m;
  // Flags are read as a variable-length integer, as they were written, not as a raw byte like in
  // the datagram header.
  MESHQUILL_DHT_TRY_DECODE(flags, ce::decode_uint(state));
  MESHQUILL_DHT_TRY_DECODE(mode, ce::decode_uint(state));
  m.mode = mode;
  MESHQUILL_DHT_TRY_DECODE(noise, ce::decode_buffer(state));
  m.noise = std::move(noise);
  // Bits 1 and 2 are the ones encode_handshake sets for the peer and the relay address.
  MESHQUILL_DHT_TRY_DECODE(peer, decode_optional_peer(state, flags & 1));
  m.peer_address = std::move(peer);
  MESHQUILL_DHT_TRY_DECODE(relay, decode_optional_peer(state, flags & 2));
  m.relay_address = std::move(relay);
  return m;
}

EncodingResult<std::vector<uint8_t>> encode_holepunch(const HolepunchMessage& m) {
  const size_t size = 1 + ce::uint_size(m.mode) + ce::uint_size(m.id) +
                      ce::buffer_size(m.payload.size()) + optional_peer_size(m.peer_address);
  auto state = EncodingState::with_size(size);
  // The only optional field is the peer address, so the flags are 0 or 1.
  ce::encode_uint(state, m.peer_address ? 1 : 0);
  ce::encode_uint(state, m.mode);
  // Mode and id are both plain integers next to each other, so exchanging them on one side would
  // raise no error.
  ce::encode_uint(state, m.id);
  ce::encode_buffer(state, m.payload);
  MESHQUILL_DHT_TRY(encode_optional_peer(state, m.peer_address));
  return std::move(state).finish();
}

EncodingResult<HolepunchMessage> decode_holepunch(std::span<const uint8_t> bytes) {
  auto state = EncodingState::from_bytes(bytes);
  HolepunchMessage m;
  MESHQUILL_DHT_TRY_DECODE(flags, ce::decode_uint(state));
  MESHQUILL_DHT_TRY_DECODE(mode, ce::decode_uint(state));
  m.mode = mode;
  MESHQUILL_DHT_TRY_DECODE(id, ce::decode_uint(state));
  m.id = id;
  MESHQUILL_DHT_TRY_DECODE(payload, ce::decode_buffer(state));
  m.payload = std::move(payload);
  // The address comes last, after the payload, and only bit 1 is looked at.
  MESHQUILL_DHT_TRY_DECODE(peer, decode_optional_peer(state, flags & 1));
  m.peer_address = std::move(peer);
  return m;
}

}  // namespace messages
}  // namespace meshquill_dht
