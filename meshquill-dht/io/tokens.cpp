#include "meshquill-dht/io/tokens.hpp"

#include <sodium.h>

#include "meshquill-dht/crypto.hpp"

namespace meshquill_dht::io::tokens {

namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void ensure_secrets(IoState& io) {
  if (io.tokens.ready) return;
  io.random(io.tokens.secret[0]);
  io.random(io.tokens.secret[1]);
  io.tokens.ready = true;
}

}  // namespace

Bytes32 make_token(IoState& io, std::string_view host, size_t secret_index) {
  ensure_secrets(io);
  return crypto::keyed_hash32(io.tokens.secret.at(secret_index), bytes_of(host));
}

bool verify_token(IoState& io, std::string_view host, const Bytes32& token) {
  const Bytes32 current = make_token(io, host, 0);
  const Bytes32 previous = make_token(io, host, 1);
  const bool a = crypto_verify_32(token.data(), current.data()) == 0;
  const bool b = crypto_verify_32(token.data(), previous.data()) == 0;
  return a | b;
}

void rotate_secrets(IoState& io) {
  if (!io.tokens.ready) return;
  if (--io.token_countdown != 0) return;
  io.token_countdown = ROTATION_TICKS;
  auto& s = io.tokens.secret;
  std::swap(s[0], s[1]);
  // Secret 0 now holds what replies used until now; replies get a fresh secret derived from the
  // older one, which the swap moved into slot 1.
  Bytes32 next = crypto::keyed_hash32(s[1], s[1]);
  s[1] = next;
  sodium_memzero(next.data(), next.size());
}

}  // namespace meshquill_dht::io::tokens
