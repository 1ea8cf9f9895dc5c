#pragma once
// The shared, non-blocking UDP socket under a `DriftSocket`, and conversions between the
// transport's `SocketAddr` and Asio endpoints. Only source files that do socket I/O include this.

#include <atomic>
#include <cstdint>
#include <memory>

#include <sys/socket.h>

#include <asio/ip/udp.hpp>

#include "driftsock/native/addr.hpp"

namespace driftsock::native {

class UdpSocket {
 public:
  // `app` is the executor the socket was bound with; the socket itself may live elsewhere (on a
  // runtime lane, with its receive loop and stream processors).
  UdpSocket(asio::ip::udp::socket s, asio::any_io_executor app) : sock_(std::move(s)), app_(std::move(app)) {}
  asio::ip::udp::socket& raw() noexcept { return sock_; }
  // Where the socket's own loops run.
  asio::any_io_executor executor() { return sock_.get_executor(); }
  // Where the application's side of its streams completes.
  const asio::any_io_executor& app_executor() const noexcept { return app_; }

  // System calls made on the socket so far (benchmarks read them).
  struct Calls {
    std::uint64_t receive = 0;
    std::uint64_t send = 0;
  };
  void count_receive_call() noexcept { recv_calls_.fetch_add(1, std::memory_order_relaxed); }
  void count_send_call() noexcept { send_calls_.fetch_add(1, std::memory_order_relaxed); }
  Calls calls() const noexcept {
    return {recv_calls_.load(std::memory_order_relaxed), send_calls_.load(std::memory_order_relaxed)};
  }

 private:
  asio::ip::udp::socket sock_;
  asio::any_io_executor app_;
  std::atomic<std::uint64_t> recv_calls_{0};
  std::atomic<std::uint64_t> send_calls_{0};
};

asio::ip::udp::endpoint to_endpoint(const SocketAddr& a);
SocketAddr from_endpoint(const asio::ip::udp::endpoint& e);
// The address of a received datagram as the system wrote it (IPv4 or IPv6).
SocketAddr from_sockaddr(const sockaddr* sa, socklen_t len);

}  // namespace driftsock::native
