#pragma once
// Request tokens: a keyed BLAKE2b-256 of the requester's host text, so that a node can later
// check that a request comes from an address it answered before. Two secrets: replies hand out
// tokens made with secret 1; a request's token is accepted under either, and the secrets rotate
// every 10 fast ticks (7.5 s), so a token stays valid for 7.5 to 15 s.

#include <cstddef>
#include <string_view>

#include "meshquill-dht/io/state.hpp"

namespace meshquill_dht::io::tokens {

inline constexpr uint32_t ROTATION_TICKS = 10;

// Makes the secrets on first use (two times 32 bytes from the state's random source).
Bytes32 make_token(IoState& io, std::string_view host, size_t secret_index);
// Constant-time comparison against the tokens of both secrets.
bool verify_token(IoState& io, std::string_view host, const Bytes32& token);
// Run on every fast tick: counts down while the secrets exist and rotates them when it reaches 0.
void rotate_secrets(IoState& io);

}  // namespace meshquill_dht::io::tokens
