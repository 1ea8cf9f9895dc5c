#pragma once
// The two LAN discovery datagrams. A client multicasts a probe naming the wanted server's key by
// its digest; a server that serves that key answers the probe's sender with the probe followed by
// the UDP port of its DHT node. The nonce is little-endian, the port big-endian.
//
//   probe (45 bytes): "PRLD" | version 1 | nonce u64 LE | BLAKE2b-256(server public key)
//   reply (47 bytes): the probe | port u16 BE

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "meshquill-dht/compact_encoding.hpp"

namespace lan {

using Digest = std::array<std::uint8_t, 32>;
using Ipv4Octets = std::array<std::uint8_t, 4>;

inline constexpr std::size_t PROBE_LEN = 45;
inline constexpr std::size_t REPLY_LEN = 47;
inline constexpr std::uint8_t VERSION = 1;

// How both sides name a server's key: BLAKE2b-256 of its public key.
Digest key_digest(std::span<const std::uint8_t, 32> public_key);

struct LanProbe {
  std::uint64_t nonce = 0;
  Digest digest{};

  // The 45 bytes, in a buffer with room for the reply's port.
  static std::vector<std::uint8_t> encode(std::uint64_t nonce, const Digest& digest);
  // At least 45 bytes, the magic and version 1; later bytes are ignored.
  static std::optional<LanProbe> parse(std::span<const std::uint8_t> bytes);
};

struct LanReply {
  static std::vector<std::uint8_t> encode(std::uint64_t nonce, const Digest& digest, std::uint16_t port);
  // The address to dial: the reply's source address with the port it carries. Nothing unless it
  // answers this probe run (nonce) for this key (digest) with a port other than 0.
  static std::optional<meshquill_dht::Ipv4Peer> parse(std::span<const std::uint8_t> bytes, const Ipv4Octets& source,
                                                      std::uint64_t nonce, const Digest& digest);
};

}  // namespace lan
