#pragma once
// Key pairs, namespaces and the hashing helpers of the DHT protocol. Every primitive is
// libsodium's; nothing here keeps state beyond the process-wide namespace values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <vector>

#include "rt/random.hpp"

namespace meshquill_dht {

struct HolepunchPayload;      // meshquill-dht/compact_encoding/holepunch_payload.hpp
class SecurePayloadError;     // meshquill-dht/error.hpp

// An Ed25519 key pair. secret_key is the 32-byte seed followed by the public key, so the last
// 32 bytes of secret_key always equal public_key. The secret half is wiped when a copy dies.
struct KeyPair {
  std::array<std::uint8_t, 64> secret_key{};
  std::array<std::uint8_t, 32> public_key{};

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();

  // Standard Ed25519 derivation (SHA-512 of the seed, clamped, times the base point).
  static KeyPair from_seed(std::span<const std::uint8_t, 32> seed);
  // A long-lived key pair from a random seed.
  static KeyPair generate();

  std::span<const std::uint8_t, 32> seed() const {
    return std::span<const std::uint8_t, 32>(secret_key.data(), 32);
  }
};

namespace crypto {

using Hash32 = std::array<std::uint8_t, 32>;
using Hash64 = std::array<std::uint8_t, 64>;
using Namespace = std::array<std::uint8_t, 32>;
using Bytes = std::span<const std::uint8_t>;

// Base of the DHT's namespaces (ids 0, 1, 4, 5, 6 below).
inline constexpr Namespace DHT_NAMESPACE_BASE = {
    0xd7, 0x0d, 0x90, 0xf7, 0xef, 0xc4, 0x2f, 0x93, 0xe1, 0xad, 0x58, 0x37, 0xe6, 0x82, 0xa6, 0x01,
    0x0c, 0xf5, 0x51, 0x01, 0x3c, 0x2d, 0x2d, 0x04, 0x3f, 0x40, 0xd8, 0xfb, 0xe0, 0x7d, 0xcb, 0x90};
// Base of the secret stream's namespaces (ids 0 initiator, 1 responder, 2).
inline constexpr Namespace SECRET_STREAM_NAMESPACE_BASE = {
    0x03, 0xb0, 0x61, 0xa9, 0x66, 0xa9, 0x77, 0x30, 0x1b, 0x7f, 0x4c, 0xd4, 0x13, 0x2a, 0xf0, 0x58,
    0x0e, 0x2d, 0x41, 0x3a, 0x68, 0x60, 0x93, 0x39, 0x99, 0xad, 0xd2, 0xdc, 0xed, 0xd7, 0xc1, 0x55};

// Initialises libsodium once per process (thread-safe); aborts the process if it cannot.
// Every entry point below that needs it calls it; callers never have to.
void ensure_init();

// Fills out from the operating system's secure random source.
void random_bytes(std::span<std::uint8_t> out);

// BLAKE2b without a key, 32- and 64-byte outputs.
Hash32 hash32(Bytes data);
Hash64 hash64(Bytes data);
// BLAKE2b-256 keyed with key (16 to 64 bytes).
Hash32 keyed_hash32(Bytes key, Bytes data);

// BLAKE2b-256 over the concatenation of the parts, in order (the announce digest uses five).
Hash32 hash_parts(std::initializer_list<Bytes> parts);

// One 32-byte value per id: BLAKE2b-256(BLAKE2b-256(name) ‖ id). (`namespace` is reserved.)
std::vector<Namespace> namespace_(Bytes name, std::span<const std::uint8_t> ids);
// The same from an already hashed base: BLAKE2b-256(base ‖ id) per id.
std::vector<Namespace> namespaces_from_base(const Namespace& base, std::span<const std::uint8_t> ids);

// The DHT namespaces, computed once on first use and shared read-only afterwards.
const Namespace& lazy_ns_peer_handshake();  // id 0
const Namespace& lazy_ns_peer_holepunch();  // id 1
const Namespace& lazy_ns_announce();        // id 4
const Namespace& lazy_ns_unannounce();      // id 5
const Namespace& lazy_ns_mutable_put();     // id 6

// Ed25519 (SHA-512) detached signatures.
std::array<std::uint8_t, 64> sign(const KeyPair& key_pair, Bytes message);
bool verify(std::span<const std::uint8_t, 32> public_key, Bytes message,
            std::span<const std::uint8_t, 64> signature);

// What an ANNOUNCE or UNANNOUNCE value signs: the namespace (NS_ANNOUNCE or NS_UNANNOUNCE)
// followed by hash_parts(target, receiving node id, token, encoded peer record, refresh); pass
// an empty refresh when the value carries none.
std::array<std::uint8_t, 64> announce_signable(const Namespace& ns, Bytes target, Bytes node_id,
                                               Bytes token, Bytes encoded_peer_record,
                                               Bytes refresh);

// Holepunch payloads sealed with the holepunch secret of a handshake (XSalsa20-Poly1305):
// a fresh 24-byte nonce (drawn from `random`), the 16-byte tag, then the encrypted payload.
inline constexpr std::size_t SEALED_OVERHEAD = 24 + 16;
std::expected<std::vector<std::uint8_t>, SecurePayloadError> seal_holepunch_payload(
    const HolepunchPayload& payload, std::span<const std::uint8_t, 32> holepunch_secret,
    rt::Random& random = rt::secure_random());
// Too short (no ciphertext byte), decryption failed, or the plaintext does not decode.
std::expected<HolepunchPayload, SecurePayloadError> open_holepunch_payload(
    Bytes sealed, std::span<const std::uint8_t, 32> holepunch_secret);

}  // namespace crypto
}  // namespace meshquill_dht
