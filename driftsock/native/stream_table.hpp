#pragma once
// A socket's stream table: stream id -> the sending side of that stream's packet channel. The
// receive loop routes transport packets through it; stream attach, claims, tombstones and handle
// release change it. Everything here is shared between the socket record and its tasks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "driftsock/native/addr.hpp"
#include "driftsock/native/packet_buf.hpp"

namespace driftsock::native {

// One received datagram on its way to a stream.
struct PacketMsg {
  PacketBuf bytes;
  std::optional<std::chrono::steady_clock::time_point> received;  // only with the "z" diagnostics
  SocketAddr from;
};

// The sending side of one stream's packet channel. Every holder of the shared pointer counts as
// one sender: the channel closes when the last one is released. Identity of the pointer is the
// identity of the channel.
class PacketSinkCore {
 public:
  enum class Push : std::uint8_t { Ok, Full, Closed };
  struct Impl;

  explicit PacketSinkCore(std::unique_ptr<Impl> impl) noexcept;
  ~PacketSinkCore();
  PacketSinkCore(const PacketSinkCore&) = delete;
  PacketSinkCore& operator=(const PacketSinkCore&) = delete;

  // Never waits: a full channel drops the packet (UDP may lose it), a closed one too.
  Push try_push(PacketMsg&& m);
  // Whether the receiving side is gone.
  bool receiver_gone() const noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

using PacketSink = std::shared_ptr<PacketSinkCore>;

struct StreamTable {
  std::mutex mu;
  std::unordered_map<std::uint32_t, PacketSink> map;
};

}  // namespace driftsock::native
