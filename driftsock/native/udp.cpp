#include "driftsock/native/udp.hpp"

#include <netinet/in.h>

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

SocketAddr from_endpoint(const asio::ip::udp::endpoint& e) {
  SocketAddr a;
  if (e.data()->sa_family == AF_INET6) {
    sockaddr_in6 sa;
    std::memcpy(&sa, e.data(), sizeof sa);
    a.ip.v6 = true;
    std::memcpy(a.ip.bytes.data(), &sa.sin6_addr, 16);
    a.port = ntohs(sa.sin6_port);
    a.flowinfo = ntohl(sa.sin6_flowinfo);
    a.scope_id = sa.sin6_scope_id;
  } else {
    sockaddr_in sa;
    std::memcpy(&sa, e.data(), sizeof sa);
    std::memcpy(a.ip.bytes.data(), &sa.sin_addr, 4);
    a.port = ntohs(sa.sin_port);
  }
  return a;
}

}  // namespace driftsock::native
