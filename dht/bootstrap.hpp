#pragma once
// One PONDRAKE_BOOTSTRAP entry: "host:port", split at the last colon.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "dht/error.hpp"

namespace dht {

struct BootstrapEntry {
  std::string host;  // kept whole: it may hold further colons, brackets or an "@"
  std::uint16_t port = 0;
  bool loopback = false;
  friend bool operator==(const BootstrapEntry&, const BootstrapEntry&) = default;
};

namespace bootstrap {

// The port: one optional "+", then decimal digits only, at most 65535. The host must not be
// empty. Nothing is trimmed. Failure: "Invalid bootstrap address: <entry as written>".
std::expected<BootstrapEntry, DhtError> parse_entry(std::string_view text);

// localhost in any case, 127/8, 0.0.0.0, :: or ::1, once brackets around it are taken off.
bool is_loopback_host(std::string_view host);

}  // namespace bootstrap
}  // namespace dht
