#pragma once
// The Noise IK handshake "Noise_IK_Ed25519_ChaChaPoly_BLAKE2b": two messages between an initiator
// that knows the responder's static key and the responder, with Diffie-Hellman on Ed25519 keys.

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/error.hpp"

namespace meshquill_dht {

struct HandshakePayload;

// What a completed handshake yields. The initiator's tx is the responder's rx and the other way
// round; both sides hold the same handshake_hash and holepunch_secret. Wiped when destroyed.
struct HandshakeResult {
  bool is_initiator = false;
  std::array<std::uint8_t, 32> remote_public_key{};
  std::array<std::uint8_t, 32> holepunch_secret{};
  std::array<std::uint8_t, 64> handshake_hash{};
  std::array<std::uint8_t, 32> tx{};  // this side encrypts with it
  std::array<std::uint8_t, 32> rx{};  // this side decrypts with it
  // The handshake's last cipher key (neither the holepunch secret nor a split key).
  std::array<std::uint8_t, 32> handshake_key{};

  HandshakeResult() = default;
  HandshakeResult(const HandshakeResult&) = default;
  HandshakeResult& operator=(const HandshakeResult&) = default;
  ~HandshakeResult();
};

namespace noise {

inline constexpr std::string_view PROTOCOL_NAME = "Noise_IK_Ed25519_ChaChaPoly_BLAKE2b";
inline constexpr std::size_t HASH_LEN = 64;
inline constexpr std::size_t BLOCK_LEN = 128;
inline constexpr std::size_t DH_LEN = 32;
inline constexpr std::size_t TAG_LEN = 16;
// Message 1 is this much longer than its encoded payload, message 2 MESSAGE2_OVERHEAD longer.
inline constexpr std::size_t MESSAGE1_OVERHEAD = DH_LEN + DH_LEN + TAG_LEN + TAG_LEN;  // 96
inline constexpr std::size_t MESSAGE2_OVERHEAD = DH_LEN + TAG_LEN;                      // 48

using Hash = std::array<std::uint8_t, HASH_LEN>;
using PublicKey = std::array<std::uint8_t, 32>;

// A key pair for one handshake, its seed straight from the operating system's random source.
KeyPair generate_ephemeral();

// HMAC over BLAKE2b-512 with 128-byte blocks; keys longer than a block are hashed first.
Hash hmac(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> data);
// HKDF with two outputs: temp = HMAC(ck, ikm), out1 = HMAC(temp, 01), out2 = HMAC(temp, out1 ‖ 02).
std::pair<Hash, Hash> hkdf(const Hash& ck, std::span<const std::uint8_t> ikm);
// Ed25519 Diffie-Hellman: the clamped SHA-512 scalar of the local seed, reduced modulo the group
// order, times the remote point. A remote key that is not a canonical point of the prime-order
// subgroup, or a product that is the identity, fails with InvalidPublicKey.
std::expected<std::array<std::uint8_t, 32>, NoiseError> dh(const KeyPair& local,
                                                           std::span<const std::uint8_t, 32> remote);

struct CipherState {
  std::uint64_t nonce = 0;
  bool has_key = false;
  std::array<std::uint8_t, 32> key{};
};

class HandshakeState {
 public:
  // The initiator, which knows the responder's static key.
  static HandshakeState new_initiator(const KeyPair& local, std::span<const std::uint8_t, 32> remote_static);
  // The responder, with its own static key as the pre-message key.
  static HandshakeState new_responder(const KeyPair& local);

  HandshakeState(const HandshakeState&) = default;
  HandshakeState& operator=(const HandshakeState&) = default;
  ~HandshakeState();

  // The next handshake message around an already encoded payload. Every step is all or nothing:
  // a failed write or read leaves the state exactly as it was, so a forged message can be
  // dropped and the genuine one still read.
  std::expected<std::vector<std::uint8_t>, NoiseError> write_raw(std::span<const std::uint8_t> payload);
  // As write_raw with a given ephemeral key pair (reproducible vectors); never reuse one.
  std::expected<std::vector<std::uint8_t>, NoiseError> write_raw_with_ephemeral(
      std::span<const std::uint8_t> payload, const KeyPair& ephemeral);
  // Reads the next handshake message and returns its decrypted payload bytes.
  std::expected<std::vector<std::uint8_t>, NoiseError> read_raw(std::span<const std::uint8_t> message);

  std::expected<HandshakeResult, NoiseWrapError> finalize() const;

  bool is_initiator() const { return is_initiator_; }
  bool is_complete() const { return complete_; }
  std::uint8_t position() const { return position_; }
  const Hash& handshake_hash() const { return h_; }
  // The remote static key once known (the initiator knows it from the start).
  const std::optional<PublicKey>& remote_static() const { return rs_; }

 private:
  HandshakeState(const KeyPair& local, const PublicKey& responder_static, bool initiator);

  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key(std::span<const std::uint8_t> ikm);
  void encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  bool decrypt_and_hash(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out);
  void complete();
  bool mix_dh(const KeyPair& local, const PublicKey& remote);

  std::expected<std::vector<std::uint8_t>, NoiseError> write_step(std::span<const std::uint8_t> payload,
                                                                  const KeyPair& ephemeral);
  std::expected<std::vector<std::uint8_t>, NoiseError> read_step(std::span<const std::uint8_t> message);

  KeyPair local_;
  CipherState cipher_;
  Hash ck_{};
  Hash h_{};
  std::uint8_t position_ = 0;
  bool complete_ = false;
  // The final block: handshake hash, send key, receive key (the remote static key is rs_).
  Hash final_h_{};
  std::array<std::uint8_t, 32> final_tx_{};
  std::array<std::uint8_t, 32> final_rx_{};
  std::optional<KeyPair> e_;
  std::optional<PublicKey> re_;
  std::optional<PublicKey> rs_;
  bool is_initiator_ = false;
};

// The handshake messages around a `HandshakePayload`: encoding or decoding failures of the payload
// are PayloadEncoding, handshake failures Noise.
std::expected<std::vector<std::uint8_t>, NoiseWrapError> write_message(HandshakeState& state,
                                                                       const HandshakePayload& payload);
std::expected<HandshakePayload, NoiseWrapError> read_message(HandshakeState& state,
                                                             std::span<const std::uint8_t> message);

}  // namespace noise
}  // namespace meshquill_dht
