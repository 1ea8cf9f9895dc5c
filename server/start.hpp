#pragma once
// The pieces of the tunnel server's start that need no network: reading the seed text, masking
// secrets in status lines, the private-mode firewall and the protocol mode.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsval/value.hpp"
#include "server/connection.hpp"

namespace server::start {

// The first 8 characters (Unicode scalar values), then one "*" per further character; texts of 8
// characters or fewer come back unchanged.
std::string mask_secret(std::string_view text);

// Reads bytes two characters at a time: two hexadecimal digits (either case), or "+" and one
// digit. Reading stops at the first other pair; a last odd character is ignored. The caller
// checks the length.
std::vector<std::uint8_t> decode_seed_hex(std::string_view text);

// What the server carries: TCP and UDP only for the exact text "both"; absent, null, false, zero,
// NaN and the empty text give TCP; every other value UDP.
ProtocolMode protocol_mode(const std::optional<jsval::Value>& udp);

// The UDP value is exactly the text "both".
bool is_both(const std::optional<jsval::Value>& udp);

// Asked with a connecting peer's public key; true refuses the peer.
using Firewall = std::function<bool(const std::array<std::uint8_t, 32>& remote_key)>;

// Private mode: admits only peers that present the server's own public key, which only holders
// of the secret text can derive.
std::shared_ptr<const Firewall> private_firewall(const std::array<std::uint8_t, 32>& own_key);

inline constexpr std::string_view TCP_UDP_WARNING =
    "TCP+UDP mode (--tcp --udp) works only between pondrake peers; Tidewisp clients and servers cannot use it";

}  // namespace server::start
