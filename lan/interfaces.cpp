#include "lan/interfaces.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "diag/diag.hpp"
#include "driftsock/error.hpp"

namespace lan::interfaces {

std::vector<Ipv4Octets> usable(std::span<const Ipv4Octets> enumerated) {
  std::vector<Ipv4Octets> out;
  for (const auto& ip : enumerated) {
    if (ip[0] == 127) continue;
    if (std::find(out.begin(), out.end(), ip) != out.end()) continue;
    out.push_back(ip);
  }
  return out;
}

std::vector<Ipv4Octets> local_ipv4_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    const auto error = driftsock::IoError::from_os(errno);
    DIAG_DEBUG("pondrake_lan::interfaces", fmt::format("lan: cannot list interfaces: {}", error.message()));
    return {};
  }
  std::vector<Ipv4Octets> found;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in sin{};
    std::memcpy(&sin, it->ifa_addr, sizeof sin);
    Ipv4Octets ip{};
    std::memcpy(ip.data(), &sin.sin_addr.s_addr, 4);  // network order: first octet first
    found.push_back(ip);
  }
  ::freeifaddrs(list);
  return usable(found);
}

}  // namespace lan::interfaces
