#pragma once
// The shared, non-blocking UDP socket under a `DriftSocket`, and conversions between the
// transport's `SocketAddr` and Asio endpoints. Only source files that do socket I/O include this.

#include <memory>

#include <asio/ip/udp.hpp>

#include "driftsock/native/addr.hpp"

namespace driftsock::native {

class UdpSocket {
 public:
  explicit UdpSocket(asio::ip::udp::socket s) : sock_(std::move(s)) {}
  asio::ip::udp::socket& raw() noexcept { return sock_; }
  asio::any_io_executor executor() { return sock_.get_executor(); }

 private:
  asio::ip::udp::socket sock_;
};

asio::ip::udp::endpoint to_endpoint(const SocketAddr& a);
SocketAddr from_endpoint(const asio::ip::udp::endpoint& e);

}  // namespace driftsock::native
