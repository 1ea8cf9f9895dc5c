#pragma once
// A socket's stream table: stream id -> the sending side of that stream's packet channel. The
// receive loop routes transport packets through it; stream attach, claims, tombstones and handle
// release change it. Packet channels are fed from the network, so they are bounded: when one is
// full the datagram is dropped (UDP may lose it) and the peer's retransmission takes over.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "driftsock/native/addr.hpp"
#include "driftsock/native/packet_buf.hpp"
#include "rt/channel.hpp"

namespace driftsock::native {

// One received datagram on its way to a stream.
struct PacketMsg {
  PacketBuf bytes;
  std::optional<std::chrono::steady_clock::time_point> received;  // only with the "z" diagnostics
  SocketAddr from;
};

inline constexpr std::size_t kPacketChannelCapacity = 4096;
// Entries one socket's table takes; a new stream id beyond this is refused, so that whatever
// makes streams on behalf of peers cannot grow one socket's streams without end.
inline constexpr std::size_t kMaxStreamsPerSocket = 65536;

using PacketSink = rt::Sender<PacketMsg>;
using WeakPacketSink = rt::WeakSender<PacketMsg>;
using PacketInbox = rt::Receiver<PacketMsg>;

struct StreamTable {
  std::mutex mu;
  std::unordered_map<std::uint32_t, PacketSink> map;
};

}  // namespace driftsock::native
