/*
 * Converts between SocketAddr and the system's socket address structures in both directions. Ports
 * and flow information change byte order at this border, while address bytes and the scope id are
 * copied as they are. The structures are filled and read as local copies through memcpy, so
 * nothing depends on the alignment of the other side's memory.
 */
#include "driftsock/native/udp.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace driftsock::native {

asio::ip::udp::endpoint to_endpoint(const SocketAddr& a) {
  asio::ip::udp::endpoint e;
  if (a.ip.v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(a.port);
    sa.sin6_flowinfo = htonl(a.flowinfo);
    sa.sin6_scope_id = a.scope_id;
    std::memcpy(&sa.sin6_addr, a.ip.bytes.data(), 16);
    std::memcpy(e.data(), &sa, sizeof sa);
    e.resize(sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a.port);
    std::memcpy(&sa.sin_addr, a.ip.bytes.data(), 4);
    std::memcpy(e.data(), &sa, sizeof sa);
    e.resize(sizeof sa);
  }
  return e;
}

SocketAddr from_sockaddr(const sockaddr* sa_in, socklen_t len) {
  SocketAddr a;
  if (sa_in->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sa;
    std::memcpy(&sa, sa_in, sizeof sa);
    a.ip.v6 = true;
    std::memcpy(a.ip.bytes.data(), &sa.sin6_addr, 16);
    a.port = ntohs(sa.sin6_port);
    a.flowinfo = ntohl(sa.sin6_flowinfo);
    a.scope_id = sa.sin6_scope_id;
  } else {
    // Zeroed first and filled with at most len bytes, so a short input leaves the rest zero: a len
    // of 4 yields the port and the address 0.0.0.0.
    sockaddr_in sa{};
    std::memcpy(&sa, sa_in, std::min<std::size_t>(sizeof sa, static_cast<std::size_t>(len)));
    std::memcpy(a.ip.bytes.data(), &sa.sin_addr, 4);
    a.port = ntohs(sa.sin_port);
  }
  return a;
}

SocketAddr from_endpoint(const asio::ip::udp::endpoint& e) {
  return from_sockaddr(e.data(), static_cast<socklen_t>(e.size()));
}

}  // namespace driftsock::native
