/*
 * Turns one "host:port" text into a BootstrapEntry, or into an error that quotes the text. The
 * text is cut at its last colon, the port is checked digit by digit, and the untouched host is
 * classified as loopback or not from its spelling alone, with no name lookup.
 */
#include "dht/bootstrap.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "dht/nodes.hpp"
#include "meshquill-dht/ip_text.hpp"

namespace dht::bootstrap {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // One leading plus is dropped, so "+80" gives 80, while "+" alone is left empty and refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint32_t(c - '0');
    // Checked after each digit, so value never exceeds 655359 before the test and cannot wrap,
    // however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return std::uint16_t(value);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (iequals(host, "localhost")) return true;
  if (auto v4 = nodes::parse_ipv4(host)) {
    return (*v4)[0] == 127 || *v4 == std::array<std::uint8_t, 4>{0, 0, 0, 0};
  }
  if (auto v6 = meshquill_dht::ip_text::parse_ipv6(host)) {
    // The first 15 bytes must be zero; the last then decides between :: (0) and ::1 (1).
    const bool head_zero = std::all_of(v6->begin(), v6->end() - 1, [](std::uint8_t b) { return b == 0; });
    return head_zero && (v6->back() == 0 || v6->back() == 1);
  }
  return false;
}

std::expected<BootstrapEntry, DhtError> parse_entry(std::string_view text) {
  auto invalid = [&] { return std::unexpected(DhtError::backend(fmt::format("Invalid bootstrap address: {}", text))); };
  // The last colon is used because an IPv6 host has its own: "[::1]:8080" gives host "[::1]" and
  // port 8080.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return invalid();
  const std::string_view host = text.substr(0, colon);
  if (host.empty()) return invalid();
  return BootstrapEntry{std::string(host), *port, is_loopback_host(host)};
}

}  // namespace dht::bootstrap
