/*
 * Prints addresses as text, with IPv6 in brackets to keep its colons apart from the one before the
 * port.
 */
#include "driftsock/native/addr.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace driftsock::native {

std::string IpAddr::to_string() const {
  // INET6_ADDRSTRLEN covers the longest IPv6 text and its terminator, so IPv4 fits too.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddr::to_string() const {
  if (!ip.v6) return fmt::format("{}:{}", ip.to_string(), port);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip.to_string(), scope_id, port);
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

}  // namespace driftsock::native
