#pragma once
// The compact binary encoding of every DHT datagram and peer message: compact unsigned integers,
// fixed and length-prefixed byte strings, IPv4/IPv6 peer addresses and counted arrays.
//
// Encoding is two-pass: add up the size with the *_size() helpers, make the state with
// EncodingState::with_size(total) (zero-filled, allocated once), then write. Writing past the
// computed size is a programming error and aborts. Decoding copies the received bytes once into an
// EncodingState and reads at `start`; every decoder returns the value or an EncodingError and never
// reads outside the buffer. After an error the state's position is unspecified: discard the state.
//
// Multi-byte fixed-width integers are little-endian throughout.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meshquill-dht/debug_form.hpp"

namespace meshquill_dht {

using Bytes32 = std::array<uint8_t, 32>;
using Bytes64 = std::array<uint8_t, 64>;

// Decoding and encoding failures. The kind's number is its position in the variant.
class EncodingError {
 public:
  struct OutOfBounds {
    uint64_t need = 0;
    uint64_t have = 0;
    friend bool operator==(const OutOfBounds&, const OutOfBounds&) = default;
  };
  struct IncorrectBufferSize {
    uint64_t expected = 0;
    uint64_t got = 0;
    friend bool operator==(const IncorrectBufferSize&, const IncorrectBufferSize&) = default;
  };
  struct ArrayTooLarge {
    uint64_t count = 0;
    friend bool operator==(const ArrayTooLarge&, const ArrayTooLarge&) = default;
  };
  // Also reported for a datagram whose type byte is not a DHT message type.
  struct InvalidIpFamily {
    uint8_t family = 0;
    friend bool operator==(const InvalidIpFamily&, const InvalidIpFamily&) = default;
  };
  struct InvalidIpv4 {
    std::string text;
    friend bool operator==(const InvalidIpv4&, const InvalidIpv4&) = default;
  };
  struct InvalidIpv6 {
    std::string text;
    friend bool operator==(const InvalidIpv6&, const InvalidIpv6&) = default;
  };
  struct UintOutOfRange {
    uint64_t value = 0;
    friend bool operator==(const UintOutOfRange&, const UintOutOfRange&) = default;
  };

  MESHQUILL_DHT_ERROR_VARIANTS(EncodingError, OutOfBounds, IncorrectBufferSize, ArrayTooLarge,
                               InvalidIpFamily, InvalidIpv4, InvalidIpv6, UintOutOfRange)

  friend bool operator==(const EncodingError&, const EncodingError&) = default;
};

template <typename T>
using EncodingResult = std::expected<T, EncodingError>;

// A peer address as it travels on the wire: dotted-decimal IPv4 host text and a port.
struct Ipv4Peer {
  std::string host;
  uint16_t port = 0;

  std::string message() const;  // host:port
  std::string debug() const;    // Ipv4Peer { host: "1.2.3.4", port: 80 }
  friend bool operator==(const Ipv4Peer&, const Ipv4Peer&) = default;
};

// An IPv6 peer address: host text in the RFC 5952 form, and a port.
struct Ipv6Peer {
  std::string host;
  uint16_t port = 0;

  std::string message() const;  // [host]:port
  std::string debug() const;    // Ipv6Peer { host: "::1", port: 80 }
  friend bool operator==(const Ipv6Peer&, const Ipv6Peer&) = default;
};

// The debug text of one address: Ipv4Peer { host: "1.2.3.4", port: 80 }.
inline std::string debug_ipv4_peer(const Ipv4Peer& peer) { return peer.debug(); }

// Debug form of a list of peers: [Ipv4Peer { .. }, Ipv4Peer { .. }].
std::string debug_list(std::span<const Ipv4Peer> peers);
std::string debug_list(std::span<const Ipv6Peer> peers);

// The cursor of every encoder and decoder.
struct EncodingState {
  std::vector<uint8_t> buffer;
  size_t start = 0;  // next byte to read or write
  size_t end = 0;    // end of the readable region

  // For decoding: a copy of `bytes` (start 0, end = length).
  static EncodingState from_bytes(std::span<const uint8_t> bytes);
  // For decoding bytes the caller already owns, without a copy.
  static EncodingState from_vec(std::vector<uint8_t> bytes);
  // For encoding: a zero-filled buffer of exactly `size` bytes.
  static EncodingState with_size(size_t size);

  size_t remaining() const noexcept { return start < end ? end - start : 0; }
  // The encoded bytes; checks (as a programming error) that exactly the computed size was written.
  std::vector<uint8_t> finish() &&;
};

namespace compact_encoding {

inline constexpr uint64_t MAX_SAFE_UINT = 9007199254740991ULL;  // 2^53 - 1
inline constexpr uint64_t MAX_ARRAY_LENGTH = 1048576;
inline constexpr size_t IPV4_PEER_SIZE = 6;
inline constexpr size_t IPV6_PEER_SIZE = 18;

// --- sizes (first pass) ---
constexpr size_t uint_size(uint64_t n) noexcept {
  return n < 253 ? 1 : n < 65536 ? 3 : n <= 0xFFFFFFFFULL ? 5 : 9;
}
constexpr size_t buffer_size(size_t length) noexcept { return uint_size(length) + length; }
constexpr size_t ipv4_peer_array_size(size_t count) noexcept {
  return uint_size(count) + IPV4_PEER_SIZE * count;
}
constexpr size_t ipv6_peer_array_size(size_t count) noexcept {
  return uint_size(count) + IPV6_PEER_SIZE * count;
}

// --- encoders (second pass): write at start and advance ---
void encode_byte(EncodingState& state, uint8_t value);
void encode_uint(EncodingState& state, uint64_t n);
void encode_u16(EncodingState& state, uint16_t value);
void encode_u32(EncodingState& state, uint32_t value);
void encode_fixed(EncodingState& state, std::span<const uint8_t> bytes);  // no length prefix
inline void encode_fixed32(EncodingState& state, const Bytes32& bytes) { encode_fixed(state, bytes); }
inline void encode_fixed64(EncodingState& state, const Bytes64& bytes) { encode_fixed(state, bytes); }
void encode_buffer(EncodingState& state, std::span<const uint8_t> bytes);  // uint length + bytes
EncodingResult<void> encode_ipv4_host(EncodingState& state, std::string_view host);
EncodingResult<void> encode_ipv4_peer(EncodingState& state, const Ipv4Peer& peer);
EncodingResult<void> encode_ipv4_peer_array(EncodingState& state, std::span<const Ipv4Peer> peers);
EncodingResult<void> encode_ipv6_peer(EncodingState& state, const Ipv6Peer& peer);
EncodingResult<void> encode_ipv6_peer_array(EncodingState& state, std::span<const Ipv6Peer> peers);

// A new vector holding only the compact uint of n (a length prefix for record encoders).
std::vector<uint8_t> encode_uint_vec(uint64_t n);

// --- decoders ---
EncodingResult<uint8_t> decode_byte(EncodingState& state);
EncodingResult<uint64_t> decode_uint(EncodingState& state);
EncodingResult<uint16_t> decode_u16(EncodingState& state);
EncodingResult<uint32_t> decode_u32(EncodingState& state);
EncodingResult<Bytes32> decode_fixed32(EncodingState& state);
EncodingResult<Bytes64> decode_fixed64(EncodingState& state);
EncodingResult<std::vector<uint8_t>> decode_buffer(EncodingState& state);
EncodingResult<std::string> decode_ipv4_host(EncodingState& state);
EncodingResult<Ipv4Peer> decode_ipv4_peer(EncodingState& state);
EncodingResult<Ipv6Peer> decode_ipv6_peer(EncodingState& state);
// An array count: a uint of at most MAX_ARRAY_LENGTH, else ArrayTooLarge(count).
EncodingResult<uint64_t> decode_array_length(EncodingState& state);
EncodingResult<std::vector<Ipv4Peer>> decode_ipv4_peer_array(EncodingState& state);
EncodingResult<std::vector<Ipv6Peer>> decode_ipv6_peer_array(EncodingState& state);

}  // namespace compact_encoding
}  // namespace meshquill_dht

MESHQUILL_DHT_FORMATTER(meshquill_dht::EncodingError);
MESHQUILL_DHT_FORMATTER(meshquill_dht::Ipv4Peer);
MESHQUILL_DHT_FORMATTER(meshquill_dht::Ipv6Peer);
