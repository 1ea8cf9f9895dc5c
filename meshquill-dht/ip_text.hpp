#pragma once
// Text forms of IP addresses as the wire encoding reads and writes them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace meshquill_dht::ip_text {

using Ipv4Octets = std::array<uint8_t, 4>;
using Ipv6Octets = std::array<uint8_t, 16>;

// Dotted IPv4 as peers write it: exactly four parts, each an optional single '+' and one or more
// decimal digits (leading zeros allowed) with a value of at most 255.
std::optional<Ipv4Octets> parse_ipv4(std::string_view text);

// Four decimal numbers joined by full stops, without leading zeros.
std::string format_ipv4(const Ipv4Octets& octets);

// The standard IPv6 text grammar: eight groups of 1 to 4 hex digits, at most one "::" standing
// for one or more zero groups, optionally ending in a dotted IPv4 address for the last 32 bits.
// No zone, no brackets.
std::optional<Ipv6Octets> parse_ipv6(std::string_view text);

// RFC 5952: lower-case hex without leading zeros, the longest run (the first on a tie) of two or
// more zero groups shortened to "::", and the mixed dotted form for IPv4-mapped addresses.
std::string format_ipv6(const Ipv6Octets& octets);

}  // namespace meshquill_dht::ip_text
