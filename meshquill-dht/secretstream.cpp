#include "meshquill-dht/secretstream.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "diag/diag.hpp"
#include "meshquill-dht/crypto.hpp"

namespace meshquill_dht::secretstream {

namespace {
#define SECRETSTREAM_DEBUG(...) DIAG_DEBUG("meshquill_dht::secretstream", __VA_ARGS__)

[[noreturn]] void size_mismatch(const char* what) {
  std::fprintf(stderr, "fatal: %s: output buffer has the wrong size\n", what);
  std::abort();
}
}  // namespace

void rekey(State& state) { crypto_secretstream_xchacha20poly1305_rekey(&state); }

// libsodium's pull initialisation is exactly the set-up both directions need (the push side
// only adds drawing the header, which the caller does itself here).
Push Push::with_header(const Key& key, const Header& header) {
  crypto::ensure_init();
  Push p;
  crypto_secretstream_xchacha20poly1305_init_pull(&p.state_, header.data(), key.data());
  SECRETSTREAM_DEBUG("Push::with_header – subkey derived");
  return p;
}

Push::~Push() { sodium_memzero(&state_, sizeof state_); }

void Push::push(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + ABYTES) size_mismatch("Push::push");
  crypto_secretstream_xchacha20poly1305_push(&state_, out.data(), nullptr, plaintext.data(),
                                             plaintext.size(), nullptr, 0, TAG_MESSAGE);
  SECRETSTREAM_DEBUG("Push::push", diag::f("tag", unsigned{TAG_MESSAGE}),
                     diag::f("plaintext_len", plaintext.size()), diag::f("ciphertext_len", out.size()));
}

std::vector<std::uint8_t> Push::push(std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + ABYTES);
  push(plaintext, out);
  return out;
}

Pull::Pull(const Key& key, const Header& header) {
  crypto::ensure_init();
  crypto_secretstream_xchacha20poly1305_init_pull(&state_, header.data(), key.data());
  SECRETSTREAM_DEBUG("Pull::new – subkey derived");
}

Pull::~Pull() { sodium_memzero(&state_, sizeof state_); }

std::expected<std::uint8_t, SecretstreamError> Pull::pull(std::span<const std::uint8_t> message,
                                                         std::span<std::uint8_t> out) {
  if (message.size() < ABYTES) return std::unexpected(SecretstreamError::CiphertextTooShort{});
  if (out.size() != message.size() - ABYTES) size_mismatch("Pull::pull");
  unsigned char tag = 0;
  // libsodium compares the MAC in constant time and leaves the state alone when it differs.
  if (crypto_secretstream_xchacha20poly1305_pull(&state_, out.data(), nullptr, &tag,
                                                 message.data(), message.size(), nullptr,
                                                 0) != 0) {
    return std::unexpected(SecretstreamError::DecryptionFailed{});
  }
  SECRETSTREAM_DEBUG("Pull::pull", diag::f("tag", unsigned{tag}), diag::f("message_len", message.size()));
  return tag;
}

std::expected<Pull::Message, SecretstreamError> Pull::pull(std::span<const std::uint8_t> message) {
  if (message.size() < ABYTES) return std::unexpected(SecretstreamError::CiphertextTooShort{});
  Message m;
  m.plaintext.resize(message.size() - ABYTES);
  auto tag = pull(message, m.plaintext);
  if (!tag) return std::unexpected(tag.error());
  m.tag = *tag;
  return m;
}

}  // namespace meshquill_dht::secretstream
