#include "meshquill-dht/secretstream.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/diag.hpp"
#include "meshquill-dht/crypto.hpp"

namespace meshquill_dht::secretstream {

namespace {
#define SECRETSTREAM_DEBUG(...) DIAG_DEBUG("meshquill_dht::secretstream", __VA_ARGS__)

[[noreturn]] void fatal(const char* what, const char* why) {
  std::fprintf(stderr, "fatal: %s: %s\n", what, why);
  std::abort();
}

[[noreturn]] void size_mismatch(const char* what) { fatal(what, "output buffer has the wrong size"); }

// The state's 12-byte nonce: the message counter (4 bytes, little-endian), then the inonce.
constexpr std::size_t COUNTER_BYTES = 4;
constexpr std::size_t INONCE_BYTES = 8;
constexpr std::size_t MAC_BYTES = 16;
constexpr std::size_t BLOCK_BYTES = 64;

std::uint8_t* inonce(State& s) { return s.nonce + COUNTER_BYTES; }

void set_counter_to_one(State& s) {
  std::memset(s.nonce, 0, COUNTER_BYTES);
  s.nonce[0] = 1;
}

// ChaCha20 and Poly1305 from libcrypto, whose vector code outruns libsodium's on the long
// messages a tunnel carries. One context of each per thread, keyed again for every message:
// Push and Pull stay plain values, and a message allocates nothing.
class Engine {
 public:
  Engine() {
    chacha_ = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    poly_ = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    cipher_ = EVP_CIPHER_CTX_new();
    mac_ = poly_ ? EVP_MAC_CTX_new(poly_) : nullptr;
    ready_ = chacha_ && poly_ && cipher_ && mac_ &&
             EVP_EncryptInit_ex2(cipher_, chacha_, nullptr, nullptr, nullptr) == 1;
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() {
    EVP_MAC_CTX_free(mac_);
    EVP_CIPHER_CTX_free(cipher_);
    EVP_MAC_free(poly_);
    EVP_CIPHER_free(chacha_);
  }

  // False where this process's libcrypto does not offer both algorithms (a FIPS-only or a
  // base-provider-only configuration).
  bool ready() const { return ready_; }

  // Positions the keystream of the state's subkey and nonce at block 0.
  void start(const State& s) {
    std::uint8_t iv[COUNTER_BYTES + sizeof s.nonce] = {};  // block counter 0, then the nonce
    std::memcpy(iv + COUNTER_BYTES, s.nonce, sizeof s.nonce);
    if (EVP_EncryptInit_ex2(cipher_, nullptr, s.k, iv, nullptr) != 1) fatal("secretstream", "ChaCha20 set-up failed");
  }

  // XORs the next n keystream bytes over in into out (the same place, or apart).
  void apply(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      // Whole blocks per call keep the keystream position exact across the pieces.
      const std::size_t piece = std::min<std::size_t>(n, std::size_t{INT_MAX} & ~(BLOCK_BYTES - 1));
      int written = 0;
      if (EVP_EncryptUpdate(cipher_, out, &written, in, int(piece)) != 1 || std::size_t(written) != piece) {
        fatal("secretstream", "ChaCha20 failed");
      }
      in += piece;
      out += piece;
      n -= piece;
    }
  }

  // The construction's MAC: Poly1305 keyed with the first 32 bytes of keystream block 0, over the
  // 64-byte tag block, the ciphertext, (len AND 15) zero bytes, the additional-data length (always
  // 0) and 64 + len, both as 8 bytes little-endian.
  void authenticate(const std::uint8_t* poly_key, const std::uint8_t* tag_block, const std::uint8_t* c,
                    std::size_t len, std::uint8_t* mac) {
    static constexpr std::uint8_t zeros[16] = {};
    std::uint8_t lengths[16] = {};
    std::uint64_t total = BLOCK_BYTES + std::uint64_t{len};
    for (int i = 0; i < 8; ++i) lengths[8 + i] = std::uint8_t(total >> (8 * i));
    std::size_t mac_len = 0;
    bool ok = EVP_MAC_init(mac_, poly_key, 32, nullptr) == 1 && EVP_MAC_update(mac_, tag_block, BLOCK_BYTES) == 1;
    if (ok && len > 0) ok = EVP_MAC_update(mac_, c, len) == 1;
    if (ok && (len & 15) != 0) ok = EVP_MAC_update(mac_, zeros, len & 15) == 1;
    ok = ok && EVP_MAC_update(mac_, lengths, sizeof lengths) == 1 &&
         EVP_MAC_final(mac_, mac, &mac_len, MAC_BYTES) == 1 && mac_len == MAC_BYTES;
    if (!ok) fatal("secretstream", "Poly1305 failed");
  }

 private:
  EVP_CIPHER* chacha_ = nullptr;
  EVP_MAC* poly_ = nullptr;
  EVP_CIPHER_CTX* cipher_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  bool ready_ = false;
};

// This thread's engine, or nullptr where libcrypto cannot serve: messages are then sealed and
// opened by libsodium's secretstream, which yields the same bytes. The configuration is asked once
// per process; a thread that then fails to set up its own engine is out of memory or worse.
Engine* engine() {
  static const bool served = [] {
    Engine probe;
    if (probe.ready()) return true;
    ERR_clear_error();  // the failed fetches' reasons, left for nobody
    DIAG_WARN("meshquill_dht::secretstream",
              "secretstream: libcrypto offers no ChaCha20 or Poly1305, sealing and opening with libsodium");
    return false;
  }();
  if (!served) return nullptr;
  thread_local Engine e;
  if (!e.ready()) fatal("secretstream", "libcrypto offers no ChaCha20 or Poly1305");
  return &e;
}

// Keystream blocks 0 and 1 of a message: the Poly1305 key (first 32 bytes of block 0) and the tag
// block (block 1 XORed over `first` and 63 zero bytes). The keystream then stands at block 2.
struct Blocks {
  std::uint8_t bytes[2 * BLOCK_BYTES] = {};
  const std::uint8_t* poly_key() const { return bytes; }
  std::uint8_t* tag_block() { return bytes + BLOCK_BYTES; }
  ~Blocks() { sodium_memzero(bytes, sizeof bytes); }
};

void first_blocks(Engine& e, const State& s, std::uint8_t first, Blocks& b) {
  e.start(s);
  b.tag_block()[0] = first;
  e.apply(b.bytes, b.bytes, sizeof b.bytes);
}

// After a message: the inonce takes the MAC's first 8 bytes, the counter moves on, and the keys
// change on a rekey tag or when the counter wraps.
void advance(State& s, const std::uint8_t* mac, std::uint8_t tag) {
  std::uint8_t* in = inonce(s);
  for (std::size_t i = 0; i < INONCE_BYTES; ++i) in[i] ^= mac[i];
  sodium_increment(s.nonce, COUNTER_BYTES);
  if ((tag & TAG_REKEY) != 0 || sodium_is_zero(s.nonce, COUNTER_BYTES)) rekey(s);
}

// Subkey = HChaCha20(key, header[0..16]), counter 1, inonce = header[16..24].
void derive(State& s, const Key& key, const Header& header) {
  crypto::ensure_init();
  std::memset(&s, 0, sizeof s);
  crypto_core_hchacha20(s.k, header.data(), key.data(), nullptr);
  set_counter_to_one(s);
  std::memcpy(inonce(s), header.data() + crypto_core_hchacha20_INPUTBYTES, INONCE_BYTES);
}
}  // namespace

void rekey(State& state) {
  Engine* e = engine();
  if (e == nullptr) {
    crypto_secretstream_xchacha20poly1305_rekey(&state);
    return;
  }
  std::uint8_t fresh[sizeof state.k + INONCE_BYTES];
  std::memcpy(fresh, state.k, sizeof state.k);
  std::memcpy(fresh + sizeof state.k, inonce(state), INONCE_BYTES);
  e->start(state);
  e->apply(fresh, fresh, sizeof fresh);
  std::memcpy(state.k, fresh, sizeof state.k);
  std::memcpy(inonce(state), fresh + sizeof state.k, INONCE_BYTES);
  set_counter_to_one(state);
  sodium_memzero(fresh, sizeof fresh);
}

Push Push::with_header(const Key& key, const Header& header) {
  Push p;
  derive(p.state_, key, header);
  SECRETSTREAM_DEBUG("Push::with_header – subkey derived");
  return p;
}

Push Push::from_state(const State& state) {
  Push p;
  p.state_ = state;
  return p;
}

Push::~Push() { sodium_memzero(&state_, sizeof state_); }

void Push::push(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + ABYTES) size_mismatch("Push::push");
  const std::size_t len = plaintext.size();
  if (Engine* e = engine()) {
    Blocks b;
    first_blocks(*e, state_, TAG_MESSAGE, b);
    std::uint8_t* c = out.data() + 1;
    std::uint8_t* mac = c + len;
    e->apply(plaintext.data(), c, len);
    e->authenticate(b.poly_key(), b.tag_block(), c, len, mac);
    out[0] = b.tag_block()[0];
    advance(state_, mac, TAG_MESSAGE);
  } else {
    crypto_secretstream_xchacha20poly1305_push(&state_, out.data(), nullptr, plaintext.data(), len, nullptr, 0,
                                               TAG_MESSAGE);
  }
  SECRETSTREAM_DEBUG("Push::push", diag::f("tag", unsigned{TAG_MESSAGE}),
                     diag::f("plaintext_len", plaintext.size()), diag::f("ciphertext_len", out.size()));
}

std::vector<std::uint8_t> Push::push(std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + ABYTES);
  push(plaintext, out);
  return out;
}

Pull::Pull(const Key& key, const Header& header) {
  derive(state_, key, header);
  SECRETSTREAM_DEBUG("Pull::new – subkey derived");
}

Pull Pull::from_state(const State& state) {
  Pull p;
  p.state_ = state;
  return p;
}

Pull::~Pull() { sodium_memzero(&state_, sizeof state_); }

std::expected<std::uint8_t, SecretstreamError> Pull::pull(std::span<const std::uint8_t> message,
                                                         std::span<std::uint8_t> out) {
  if (message.size() < ABYTES) return std::unexpected(SecretstreamError::CiphertextTooShort{});
  if (out.size() != message.size() - ABYTES) size_mismatch("Pull::pull");
  const std::size_t len = out.size();
  std::uint8_t tag = 0;
  if (Engine* e = engine()) {
    const std::uint8_t* c = message.data() + 1;
    Blocks b;
    first_blocks(*e, state_, message[0], b);
    tag = b.tag_block()[0];
    b.tag_block()[0] = message[0];  // the MAC covers the tag as sent
    std::uint8_t mac[MAC_BYTES];
    e->authenticate(b.poly_key(), b.tag_block(), c, len, mac);
    // Checked before anything is decrypted: out may be the ciphertext's own place.
    if (sodium_memcmp(mac, c + len, MAC_BYTES) != 0) return std::unexpected(SecretstreamError::DecryptionFailed{});
    e->apply(c, out.data(), len);
    advance(state_, mac, tag);
  } else if (crypto_secretstream_xchacha20poly1305_pull(&state_, out.data(), nullptr, &tag, message.data(),
                                                        message.size(), nullptr, 0) != 0) {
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
