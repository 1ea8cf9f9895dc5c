/*
 * Writes integers, byte strings and peer addresses into a sized buffer and reads them back, with
 * one EncodingState cursor shared by both directions. Writers get their space from reserve(),
 * which aborts when the buffer is too small, and finish() aborts when it was too large, so the
 * size pass and the write pass must agree to the byte. Readers go through take(), which yields
 * null on short input, and they turn that into an EncodingError the caller can handle. Larger
 * decoders are built from smaller ones and pass their errors up unchanged.
 */
#include "meshquill-dht/compact_encoding.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "meshquill-dht/ip_text.hpp"

namespace meshquill_dht {

// ---------------------------------------------------------------------------------------------
// Error and peer texts

std::string EncodingError::message() const {
  // std::visit needs an overload for every kind in the variant, so a newly added kind fails to
  // compile here and in debug() until it gets its text.
  struct Visitor {
    std::string operator()(const OutOfBounds& e) const {
      return fmt::format("out of bounds: need {} bytes, have {}", e.need, e.have);
    }
    std::string operator()(const IncorrectBufferSize& e) const {
      return fmt::format("incorrect buffer size: expected {}, got {}", e.expected, e.got);
    }
    // The limit is spelled out in the text, so a change to MAX_ARRAY_LENGTH has to be repeated
    // here.
    std::string operator()(const ArrayTooLarge& e) const {
      return fmt::format("array too large: {} elements (max 1048576)", e.count);
    }
    std::string operator()(const InvalidIpFamily& e) const {
      return fmt::format("invalid IP family: {}", e.family);
    }
    std::string operator()(const InvalidIpv4& e) const { return "invalid IPv4 address: " + e.text; }
    std::string operator()(const InvalidIpv6& e) const { return "invalid IPv6 address: " + e.text; }
    std::string operator()(const UintOutOfRange& e) const {
      return fmt::format("uint must be between 0 and {}, got {}", compact_encoding::MAX_SAFE_UINT,
                         e.value);
    }
  };
  return std::visit(Visitor{}, value_);
}

std::string EncodingError::debug() const {
  struct Visitor {
    std::string operator()(const OutOfBounds& e) const {
      // Doubled braces are fmt's escape for literal ones: need 4, have 2 prints as OutOfBounds {
      // need: 4, have: 2 }.
      return fmt::format("OutOfBounds {{ need: {}, have: {} }}", e.need, e.have);
    }
    std::string operator()(const IncorrectBufferSize& e) const {
      return fmt::format("IncorrectBufferSize {{ expected: {}, got: {} }}", e.expected, e.got);
    }
    std::string operator()(const ArrayTooLarge& e) const {
      return fmt::format("ArrayTooLarge({})", e.count);
    }
    std::string operator()(const InvalidIpFamily& e) const {
      return fmt::format("InvalidIpFamily({})", e.family);
    }
    std::string operator()(const InvalidIpv4& e) const {
      return "InvalidIpv4(" + debug_form::quoted(e.text) + ")";
    }
    std::string operator()(const InvalidIpv6& e) const {
      return "InvalidIpv6(" + debug_form::quoted(e.text) + ")";
    }
    std::string operator()(const UintOutOfRange& e) const {
      return fmt::format("UintOutOfRange({})", e.value);
    }
  };
  return std::visit(Visitor{}, value_);
}

std::string Ipv4Peer::message() const { return fmt::format("{}:{}", host, port); }

std::string Ipv4Peer::debug() const {
  return fmt::format("Ipv4Peer {{ host: {}, port: {} }}", debug_form::quoted(host), port);
}

std::string Ipv6Peer::message() const { return fmt::format("[{}]:{}", host, port); }

std::string Ipv6Peer::debug() const {
  return fmt::format("Ipv6Peer {{ host: {}, port: {} }}", debug_form::quoted(host), port);
}

namespace {
// One body serves both debug_list overloads; it needs only a debug() method on the element. An
// empty span gives "[]".
template <typename Peer>
std::string debug_peers(std::span<const Peer> peers) {
  std::string out = "[";
  for (size_t i = 0; i < peers.size(); ++i) {
    if (i) out += ", ";
    out += peers[i].debug();
  }
  out += ']';
  return out;
}
}  // namespace

std::string debug_list(std::span<const Ipv4Peer> peers) { return debug_peers(peers); }
std::string debug_list(std::span<const Ipv6Peer> peers) { return debug_peers(peers); }

// ---------------------------------------------------------------------------------------------
// State

namespace {

// Aborts rather than returning an error, because a short buffer here comes from the caller's own
// arithmetic and not from received data.
[[noreturn]] void encoder_overflow(size_t need, size_t have) {
  std::fprintf(stderr, "compact encoding: write of %zu bytes with %zu left (size pass too small)\n",
               need, have);
  std::abort();
}

// Room for `n` more bytes at start; aborts otherwise (a size computed too small).
inline uint8_t* reserve(EncodingState& state, size_t n) {
  const size_t size = state.buffer.size();
  // Testing start > size first keeps the unsigned subtraction from wrapping, and comparing the
  // difference with n avoids an overflow in start + n. With 6 bytes and start at 4, a request for
  // 2 passes and one for 3 aborts.
  if (state.start > size || size - state.start < n) {
    encoder_overflow(n, state.start > size ? 0 : size - state.start);
  }
  uint8_t* out = state.buffer.data() + state.start;
  state.start += n;
  return out;
}

// The bare std::unexpected converts to an EncodingResult of any value type, so every decoder can
// return it directly.
inline std::unexpected<EncodingError> out_of_bounds(uint64_t need, uint64_t have) {
  return std::unexpected(EncodingError{EncodingError::OutOfBounds{need, have}});
}

// `n` readable bytes at start, or nullptr (the caller reports OutOfBounds with remaining()).
inline const uint8_t* take(EncodingState& state, size_t n) {
  // A failed call leaves start where it was, so the caller's remaining() still gives the true
  // count for the error. The second test guards against an end set beyond the buffer, since the
  // fields are public.
  if (state.remaining() < n || state.end > state.buffer.size()) return nullptr;
  const uint8_t* in = state.buffer.data() + state.start;
  state.start += n;
  return in;
}

// Assembling from single bytes makes the result independent of the host's byte order and of
// alignment: 34 12 reads as 0x1234.
inline uint16_t load_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_u32(const uint8_t* p) {
  // Each byte is widened before the shift; a plain uint8_t promotes to signed int, where a top
  // byte of 0x80 or more would not fit after << 24.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void store_u16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

EncodingState EncodingState::from_bytes(std::span<const uint8_t> bytes) {
  EncodingState state;
  state.buffer.assign(bytes.begin(), bytes.end());
  // remaining() is computed from end, so without this line the state would look empty to every
  // decoder.
  state.end = state.buffer.size();
  return state;
}

EncodingState EncodingState::from_vec(std::vector<uint8_t> bytes) {
  EncodingState state;
  state.buffer = std::move(bytes);
  // Read from the state's buffer, since `bytes` has already been moved from.
  state.end = state.buffer.size();
  return state;
}

EncodingState EncodingState::with_size(size_t size) {
  EncodingState state;
  state.buffer.assign(size, 0);
  state.end = size;
  return state;
}

std::vector<uint8_t> EncodingState::finish() && {
  // Catches the opposite mistake to reserve(): a size pass that was too large would otherwise send
  // trailing zero bytes. It also aborts if an encoder stopped halfway on an error, so finish only
  // after every write succeeded.
  if (start != buffer.size()) {
    std::fprintf(stderr, "compact encoding: %zu of %zu sized bytes written\n", start, buffer.size());
    std::abort();
  }
  return std::move(buffer);
}

namespace compact_encoding {

// ---------------------------------------------------------------------------------------------
// Encoders

void encode_byte(EncodingState& state, uint8_t value) { *reserve(state, 1) = value; }

// Uses the shortest form that fits, and the branch limits must match uint_size() or the size check
// aborts. 252 is the single byte FC, 253 becomes FD FD 00, and 65536 becomes FE 00 00 01 00.
void encode_uint(EncodingState& state, uint64_t n) {
  if (n < 253) {
    *reserve(state, 1) = uint8_t(n);
  } else if (n < 65536) {
    uint8_t* p = reserve(state, 3);
    p[0] = 0xFD;
    store_u16(p + 1, uint16_t(n));
  } else if (n <= 0xFFFFFFFFULL) {
    uint8_t* p = reserve(state, 5);
    p[0] = 0xFE;
    store_u32(p + 1, uint32_t(n));
  } else {
    uint8_t* p = reserve(state, 9);
    p[0] = 0xFF;
    // The low half goes first, which makes the eight bytes one little-endian number: 2^32 is
    // written as FF, four zero bytes, then 01 00 00 00.
    store_u32(p + 1, uint32_t(n));
    store_u32(p + 5, uint32_t(n >> 32));
  }
}

void encode_u16(EncodingState& state, uint16_t value) { store_u16(reserve(state, 2), value); }

void encode_u32(EncodingState& state, uint32_t value) { store_u32(reserve(state, 4), value); }

void encode_fixed(EncodingState& state, std::span<const uint8_t> bytes) {
  uint8_t* p = reserve(state, bytes.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
}

// Takes buffer_size(length) bytes: 300 bytes of data are written as FD 2C 01 followed by the data,
// 303 in all.
void encode_buffer(EncodingState& state, std::span<const uint8_t> bytes) {
  encode_uint(state, bytes.size());
  encode_fixed(state, bytes);
}

// The text is parsed before anything is reserved, so an invalid host leaves the state untouched.
EncodingResult<void> encode_ipv4_host(EncodingState& state, std::string_view host) {
  const auto octets = ip_text::parse_ipv4(host);
  if (!octets) return std::unexpected(EncodingError{EncodingError::InvalidIpv4{std::string(host)}});
  encode_fixed(state, *octets);
  return {};
}

EncodingResult<void> encode_ipv4_peer(EncodingState& state, const Ipv4Peer& peer) {
  if (auto r = encode_ipv4_host(state, peer.host); !r) return r;
  // Host and port together fill IPV4_PEER_SIZE bytes; port 8080 (0x1F90) goes out as 90 1F.
  encode_u16(state, peer.port);
  return {};
}

EncodingResult<void> encode_ipv4_peer_array(EncodingState& state, std::span<const Ipv4Peer> peers) {
  encode_uint(state, peers.size());
  for (const auto& peer : peers) {
    // The first bad peer ends the loop with the count and earlier peers already written, so the
    // buffer is then unusable.
    if (auto r = encode_ipv4_peer(state, peer); !r) return r;
  }
  return {};
}

EncodingResult<void> encode_ipv6_peer(EncodingState& state, const Ipv6Peer& peer) {
  const auto octets = ip_text::parse_ipv6(peer.host);
  // Checked before the first write, so a rejected peer adds no bytes of its own.
  if (!octets) return std::unexpected(EncodingError{EncodingError::InvalidIpv6{peer.host}});
  encode_fixed(state, *octets);
  encode_u16(state, peer.port);
  return {};
}

EncodingResult<void> encode_ipv6_peer_array(EncodingState& state, std::span<const Ipv6Peer> peers) {
  encode_uint(state, peers.size());
  for (const auto& peer : peers) {
    if (auto r = encode_ipv6_peer(state, peer); !r) return r;
  }
  return {};
}

std::vector<uint8_t> encode_uint_vec(uint64_t n) {
  // The size comes from the same n that is written, so finish() finds the buffer exactly full.
  auto state = EncodingState::with_size(uint_size(n));
  encode_uint(state, n);
  return std::move(state).finish();
}

// ---------------------------------------------------------------------------------------------
// Decoders

EncodingResult<uint8_t> decode_byte(EncodingState& state) {
  const uint8_t* p = take(state, 1);
  if (!p) return out_of_bounds(1, state.remaining());
  return *p;
}

// The first byte is either the value itself, up to 252, or a marker for how many bytes follow: FD
// for 2, FE for 4, FF for 8. If those are missing, the error counts only them, not the marker.
EncodingResult<uint64_t> decode_uint(EncodingState& state) {
  const uint8_t* p = take(state, 1);
  if (!p) return out_of_bounds(1, 0);
  const uint8_t b = *p;
  if (b <= 252) return b;
  if (b == 0xFD) {
    const uint8_t* q = take(state, 2);
    if (!q) return out_of_bounds(2, state.remaining());
    return load_u16(q);
  }
  if (b == 0xFE) {
    auto v = decode_u32(state);
    if (!v) return std::unexpected(std::move(v.error()));
    return *v;
  }
  const uint8_t* q = take(state, 8);
  if (!q) return out_of_bounds(8, state.remaining());
  const uint64_t value = uint64_t(load_u32(q)) | (uint64_t(load_u32(q + 4)) << 32);
  // Only the 8-byte form needs this test, as the shorter ones cannot exceed 2^32 - 1. 2^53 - 1 is
  // accepted and 2^53 is refused.
  if (value > MAX_SAFE_UINT) {
    return std::unexpected(EncodingError{EncodingError::UintOutOfRange{value}});
  }
  return value;
}

EncodingResult<uint16_t> decode_u16(EncodingState& state) {
  const uint8_t* p = take(state, 2);
  if (!p) return out_of_bounds(2, state.remaining());
  return load_u16(p);
}

EncodingResult<uint32_t> decode_u32(EncodingState& state) {
  const uint8_t* p = take(state, 4);
  if (!p) return out_of_bounds(4, state.remaining());
  return load_u32(p);
}

namespace {
// N is fixed at compile time, so the result is a plain array with no heap allocation, and the
// bounds check comes before the copy.
template <size_t N>
EncodingResult<std::array<uint8_t, N>> decode_fixed(EncodingState& state) {
  const uint8_t* p = take(state, N);
  if (!p) return out_of_bounds(N, state.remaining());
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), p, N);
  return out;
}
}  // namespace

EncodingResult<Bytes32> decode_fixed32(EncodingState& state) { return decode_fixed<32>(state); }
EncodingResult<Bytes64> decode_fixed64(EncodingState& state) { return decode_fixed<64>(state); }

EncodingResult<std::vector<uint8_t>> decode_buffer(EncodingState& state) {
  auto length = decode_uint(state);
  if (!length) return std::unexpected(std::move(length.error()));
  // The length is checked against what is there before anything is allocated.
  if (*length > state.remaining()) return out_of_bounds(*length, state.remaining());
  // The cast loses nothing, because the length was just found to be no larger than remaining(),
  // itself a size_t.
  const uint8_t* p = take(state, size_t(*length));
  return std::vector<uint8_t>(p, p + *length);
}

EncodingResult<std::string> decode_ipv4_host(EncodingState& state) {
  const uint8_t* p = take(state, 4);
  if (!p) return out_of_bounds(4, state.remaining());
  return ip_text::format_ipv4({p[0], p[1], p[2], p[3]});
}

EncodingResult<Ipv4Peer> decode_ipv4_peer(EncodingState& state) {
  if (state.remaining() < 4) return out_of_bounds(4, state.remaining());
  // Reports a cut-off peer as if host and port were read one after the other. With 5 bytes left
  // the host is skipped and the error is need 2, have 1; with 3 left it is need 4, have 3.
  if (state.remaining() < IPV4_PEER_SIZE) {
    take(state, 4);
    return out_of_bounds(2, state.remaining());
  }
  const uint8_t* p = take(state, IPV4_PEER_SIZE);
  // Builds the peer directly inside the result, so no temporary peer has to be moved in.
  return EncodingResult<Ipv4Peer>(std::in_place, ip_text::format_ipv4({p[0], p[1], p[2], p[3]}),
                                  load_u16(p + 4));
}

EncodingResult<Ipv6Peer> decode_ipv6_peer(EncodingState& state) {
  const uint8_t* p = take(state, 16);
  if (!p) return out_of_bounds(16, state.remaining());
  ip_text::Ipv6Octets octets;
  std::memcpy(octets.data(), p, 16);
  // The 16 host bytes are already consumed here, so 17 bytes of input fail with need 2, have 1.
  auto port = decode_u16(state);
  if (!port) return std::unexpected(std::move(port.error()));
  return Ipv6Peer{ip_text::format_ipv6(octets), *port};
}

EncodingResult<uint64_t> decode_array_length(EncodingState& state) {
  auto count = decode_uint(state);
  if (!count) return count;
  // A count of exactly 1048576 still passes. The test runs before any element is read or any room
  // is reserved.
  if (*count > MAX_ARRAY_LENGTH) {
    return std::unexpected(EncodingError{EncodingError::ArrayTooLarge{*count}});
  }
  return count;
}

namespace {
// Counted array: room is reserved only for as many elements as the remaining bytes can hold, so
// a hostile count never makes us allocate more than the datagram itself justifies.
template <typename T, typename Decode>
EncodingResult<std::vector<T>> decode_array(EncodingState& state, size_t element_size,
                                            Decode decode) {
  auto count = decode_array_length(state);
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<T> out;
  // With a count of 1000000 and 36 bytes left, 18-byte elements get room for just 2; the loop then
  // fails at the third.
  out.reserve(std::min<uint64_t>(*count, state.remaining() / element_size));
  for (uint64_t i = 0; i < *count; ++i) {
    auto element = decode(state);
    if (!element) return std::unexpected(std::move(element.error()));
    out.push_back(std::move(*element));
  }
  return out;
}
}  // namespace

// Has its own loop instead of using decode_array, so that each peer takes one bounds check and is
// constructed in place in the vector.
EncodingResult<std::vector<Ipv4Peer>> decode_ipv4_peer_array(EncodingState& state) {
  auto count = decode_array_length(state);
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<Ipv4Peer> out;
  out.reserve(std::min<uint64_t>(*count, state.remaining() / IPV4_PEER_SIZE));
  for (uint64_t i = 0; i < *count; ++i) {
    if (state.remaining() < IPV4_PEER_SIZE) {
      // Fewer than 6 bytes remain, so this call is certain to fail and is made only for its error.
      // A count of 2 with 8 bytes left reads one peer, then reports need 4, have 2.
      return std::unexpected(std::move(decode_ipv4_peer(state).error()));
    }
    const uint8_t* p = take(state, IPV4_PEER_SIZE);
    out.emplace_back(ip_text::format_ipv4({p[0], p[1], p[2], p[3]}), load_u16(p + 4));
  }
  return out;
}

EncodingResult<std::vector<Ipv6Peer>> decode_ipv6_peer_array(EncodingState& state) {
  // The element size only bounds the reservation; decode_ipv6_peer does its own bounds checks for
  // each element.
  return decode_array<Ipv6Peer>(state, IPV6_PEER_SIZE, decode_ipv6_peer);
}

}  // namespace compact_encoding

}  // namespace meshquill_dht
