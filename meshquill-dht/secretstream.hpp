#pragma once
// One direction of a secret stream's encryption: XChaCha20-Poly1305 in libsodium's secretstream
// construction, byte for byte (24-byte header, one encrypted tag byte, 16-byte MAC per message).
// Both states are plain values owned by their stream; nothing here does I/O.

#include <sodium/crypto_secretstream_xchacha20poly1305.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "meshquill-dht/error.hpp"

namespace meshquill_dht::secretstream {

inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t HEADER_BYTES = 24;
// Bytes a message carries beyond its plaintext: the encrypted tag and the MAC.
inline constexpr std::size_t ABYTES = 17;

inline constexpr std::uint8_t TAG_MESSAGE = 0x00;
// A message with this bit in its tag makes the receiver rekey right after it.
inline constexpr std::uint8_t TAG_REKEY = 0x02;

using Key = std::array<std::uint8_t, KEY_BYTES>;
using Header = std::array<std::uint8_t, HEADER_BYTES>;

// Subkey (32 bytes), then the 12-byte ChaCha20 nonce: 4-byte counter and 8-byte inonce.
using State = crypto_secretstream_xchacha20poly1305_state;

// Replaces the subkey and inonce by the keystream over them and resets the counter to 1.
void rekey(State& state);

class Push {
 public:
  // Subkey = HChaCha20(key, header[0..16]), counter 1, inonce = header[16..24]. The caller
  // draws the header and sends it to the peer in clear.
  static Push with_header(const Key& key, const Header& header);
  // Carries on from a state as it stands (a test drives the counter to its wrap this way).
  static Push from_state(const State& state);

  Push(const Push&) = default;
  Push& operator=(const Push&) = default;
  ~Push();

  // Encrypts plaintext into out (exactly plaintext.size() + ABYTES bytes) with tag 0 and
  // advances the state. plaintext may already sit at out.data() + 1 (in place).
  void push(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  std::vector<std::uint8_t> push(std::span<const std::uint8_t> plaintext);

  const State& state() const { return state_; }

 private:
  Push() = default;
  State state_{};
};

class Pull {
 public:
  // Same derivation as Push::with_header, from the key and the peer's header.
  Pull(const Key& key, const Header& header);
  static Pull from_state(const State& state);

  Pull(const Pull&) = default;
  Pull& operator=(const Pull&) = default;
  ~Pull();

  // Authenticates and decrypts one message (at least ABYTES bytes; shorter input fails with
  // CiphertextTooShort) into out (exactly message.size() - ABYTES bytes) and returns its tag.
  // out may be message.data() + 1 (in place). On failure the state is unchanged and out holds
  // nothing useful.
  std::expected<std::uint8_t, SecretstreamError> pull(std::span<const std::uint8_t> message,
                                                      std::span<std::uint8_t> out);

  struct Message {
    std::vector<std::uint8_t> plaintext;
    std::uint8_t tag = 0;
  };
  std::expected<Message, SecretstreamError> pull(std::span<const std::uint8_t> message);

  const State& state() const { return state_; }

 private:
  Pull() = default;
  State state_{};
};

}  // namespace meshquill_dht::secretstream
