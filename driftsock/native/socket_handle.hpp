#pragma once
// `DriftSocket`: the cloneable handle on one shared UDP socket record (stream table, datagram
// subscriber, bound socket, receive task). Declared apart from the socket's operations so that
// stream state can hold a handle without pulling in the socket machinery.

#include <memory>

namespace driftsock::native {

class UdpSocket;

class DriftSocket {
 public:
  struct Shared;

  // A new unbound socket (`native::socket::create`).
  DriftSocket();
  explicit DriftSocket(std::shared_ptr<Shared> s) noexcept : s_(std::move(s)) {}

  const std::shared_ptr<Shared>& shared() const noexcept { return s_; }
  // Gives up this handle (`native::socket::close`); the record goes with its last handle.
  void release() noexcept { s_.reset(); }
  explicit operator bool() const noexcept { return s_ != nullptr; }
  // Whether two handles share one socket record.
  friend bool operator==(const DriftSocket& a, const DriftSocket& b) noexcept { return a.s_ == b.s_; }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace driftsock::native
