/*
 * Writes and reads the probe and reply datagrams of LAN discovery. A reply is built by encoding
 * the probe it answers and adding the port, so both share their first 45 bytes and the same header
 * check. Both parsers check length and header before they touch a fixed offset.
 */
#include "lan/messages.hpp"

#include <algorithm>
#include <cstring>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/ip_text.hpp"

namespace lan {

namespace {

constexpr std::array<std::uint8_t, 4> MAGIC = {'P', 'R', 'L', 'D'};

// The length test comes first, since && then skips the reads of bytes that are not there; min_len
// must be at least 5.
bool has_header(std::span<const std::uint8_t> bytes, std::size_t min_len) {
  return bytes.size() >= min_len && std::equal(MAGIC.begin(), MAGIC.end(), bytes.begin()) && bytes[4] == VERSION;
}

std::uint64_t read_nonce(std::span<const std::uint8_t> bytes) {
  std::uint64_t nonce = 0;
  // Byte 5 is the lowest: bytes 01 02 followed by zeros give 0x0201, or 513.
  for (std::size_t i = 0; i < 8; ++i) nonce |= std::uint64_t(bytes[5 + i]) << (8 * i);
  return nonce;
}

}  // namespace

Digest key_digest(std::span<const std::uint8_t, 32> public_key) { return meshquill_dht::crypto::hash32(public_key); }

std::vector<std::uint8_t> LanProbe::encode(std::uint64_t nonce, const Digest& digest) {
  std::vector<std::uint8_t> out;
  out.reserve(REPLY_LEN);
  out.insert(out.end(), MAGIC.begin(), MAGIC.end());
  out.push_back(VERSION);
  for (std::size_t i = 0; i < 8; ++i) out.push_back(std::uint8_t(nonce >> (8 * i)));
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

std::optional<LanProbe> LanProbe::parse(std::span<const std::uint8_t> bytes) {
  if (!has_header(bytes, PROBE_LEN)) return std::nullopt;
  LanProbe probe;
  probe.nonce = read_nonce(bytes);
  // The digest starts at 13, after 4 magic bytes, the version and 8 nonce bytes.
  std::memcpy(probe.digest.data(), bytes.data() + 13, 32);
  return probe;
}

std::vector<std::uint8_t> LanReply::encode(std::uint64_t nonce, const Digest& digest, std::uint16_t port) {
  auto out = LanProbe::encode(nonce, digest);
  out.push_back(std::uint8_t(port >> 8));
  out.push_back(std::uint8_t(port & 0xff));
  return out;
}

std::optional<meshquill_dht::Ipv4Peer> LanReply::parse(std::span<const std::uint8_t> bytes, const Ipv4Octets& source,
                                                       std::uint64_t nonce, const Digest& digest) {
  if (!has_header(bytes, REPLY_LEN)) return std::nullopt;
  if (read_nonce(bytes) != nonce) return std::nullopt;
  if (!std::equal(digest.begin(), digest.end(), bytes.begin() + 13)) return std::nullopt;
  // High byte first: 0x6d 0xb2 gives 109 * 256 + 178 = 28082.
  const auto port = std::uint16_t((std::uint16_t(bytes[45]) << 8) | bytes[46]);
  if (port == 0) return std::nullopt;
  return meshquill_dht::Ipv4Peer{meshquill_dht::ip_text::format_ipv4(source), port};
}

}  // namespace lan
