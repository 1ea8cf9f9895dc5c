#include "driftsock/native/socket_recv.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "diag/diag.hpp"
#include "driftsock/native/header.hpp"
#include "driftsock/native/stream/fix.hpp"
#include "driftsock/native/udp.hpp"
#include "rt/time.hpp"

namespace driftsock::native::socket_recv {

std::atomic<std::uint64_t> g_received{0};

namespace {
// Datagrams handled in one go before the loop lets other work on its thread run. Small, so that a
// flood on one socket leaves the other sockets of its lane their turns. A transfer beside a junk
// flood on its receiver's lane (the flooder on processors of its own, the transfer on two), against
// the transfer alone: 1024 five times as slow, 64 1.8 times, 16 or 8 1.6 times, close to the 1.4
// times of a flood on another lane of the same two processors (what the junk costs to take in). On
// four processors the flood no longer shows. A transfer alone runs as fast with 16 as with 64: a
// busy stream socket brings dozens of segments per system call.
constexpr int kBurst = 16;
}  // namespace

ErrorClass classify(int e) noexcept {
  switch (e) {
    // Linux reports ICMP errors about earlier datagrams through these.
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETRESET:
      return ErrorClass::Echo;
    case EINTR:
    case EAGAIN:
      return ErrorClass::Retry;
    case ENOBUFS:
    case ENOMEM:
      return ErrorClass::Shortage;
    default:
      return ErrorClass::Fatal;
  }
}

bool UnknownIdLog::allow(std::uint32_t id, Clock::time_point now) {
  auto it = seen_.find(id);
  if (it != seen_.end() && (it->second > now || now - it->second < std::chrono::seconds(1))) return false;
  if (seen_.size() >= kMaxEntries) {
    std::erase_if(seen_, [now](const auto& kv) { return kv.second < now && now - kv.second > std::chrono::seconds(10); });
    if (seen_.size() >= kMaxEntries) seen_.clear();
  }
  seen_[id] = now;
  return true;
}

void dispatch_batch(std::span<Received> batch, StreamTable& table, SubscriberSlot& subscriber, UnknownIdLog& log,
                    Clock::time_point now, bool with_instant) {
  bool unrouted = false;
  {
    // One lock for the whole batch; back-to-back packets of one stream reuse the lookup.
    std::lock_guard lk(table.mu);
    std::uint32_t last_id = 0;
    PacketSink* last = nullptr;
    for (Received& r : batch) {
      std::span<const std::uint8_t> d = r.bytes.bytes();
      if (!header::is_transport_packet(d)) {
        unrouted = true;
        continue;
      }
      const std::uint32_t id = header::load_le32(&d[4]);
      if (last == nullptr || id != last_id) {
        auto it = table.map.find(id);
        last = it == table.map.end() ? nullptr : &it->second;
        last_id = id;
      }
      if (last == nullptr) {
        unrouted = true;
        continue;
      }
      // A full or closed packet channel drops the datagram.
      (void)last->try_send(
          PacketMsg{std::move(r.bytes), with_instant ? std::optional<Clock::time_point>(now) : std::nullopt, r.from});
      r.routed = true;
    }
  }
  if (!unrouted) return;
  for (Received& r : batch) {
    if (r.routed) continue;
    std::span<const std::uint8_t> d = r.bytes.bytes();
    if (header::is_transport_packet(d)) {
      const std::uint32_t id = header::load_le32(&d[4]);
      if (log.allow(id, now)) {
        DIAG_DEBUG("drift::demux", "packet for unknown stream id", diag::f("sid", id),
                   diag::f("seq", header::load_le32(&d[12])), diag::f("ack", header::load_le32(&d[16])),
                   diag::f("flags", static_cast<unsigned>(d[2])), diag::f("addr", r.from));
      }
    }
  }
  std::lock_guard lk(subscriber.mu);
  if (!subscriber.tx) return;
  for (Received& r : batch) {
    if (r.routed) continue;
    r.routed = true;
    const std::size_t cost = r.bytes.capacity();
    if (subscriber.queued->load(std::memory_order_relaxed) + cost > kDatagramQueueBytes) continue;
    subscriber.queued->fetch_add(cost, std::memory_order_relaxed);
    // Refused by a full or closed channel, the datagram gives its bytes back as it goes.
    (void)subscriber.tx->try_send(Datagram{std::move(r.bytes), r.from, QueuedBytes(subscriber.queued, cost)});
  }
}

void dispatch(PacketBuf&& bytes, const SocketAddr& from, StreamTable& table, SubscriberSlot& subscriber,
              UnknownIdLog& log, Clock::time_point now, bool with_instant) {
  Received r{std::move(bytes), from};
  dispatch_batch({&r, 1}, table, subscriber, log, now, with_instant);
}

namespace {

// The receive side of the loop: up to kMaxSlots datagrams per system call, each slot large enough
// for a datagram the kernel coalesced from many (UDP_GRO); the slots grow from one to kMaxSlots
// while the socket keeps them all busy, so that a quiet socket holds one.
//
// A slot starts with a row of pool buffers, each offered to the kernel for one segment of the
// size the coalesced datagrams had so far, so that the kernel writes those segments straight into
// buffers that are then handed on as they are; the rest of the slot is a plain area whose
// segments are copied out. The row grows to the most segments a datagram brought so far. A
// datagram cut at another size is copied apart (and the rows follow the new size from then on).
class Batch {
 public:
  static constexpr std::size_t kSlotLen = 65536;
  static constexpr std::size_t kMaxSlots = 16;
  // Segment sizes the rows follow: a smaller one would need too many buffers per row.
  static constexpr std::size_t kMinSeg = 1024;
  static constexpr std::size_t kMaxSeg = PacketBuf::kBlockSize;
  static constexpr std::size_t kMaxRow = kSlotLen / kMinSeg;

  Batch() { grow(1); }

  // One receive call; the datagrams taken go to `out` (cut at the segment size the kernel
  // reports for coalesced ones). Returns 0 on success, else the error number. `emptied` tells
  // whether the call took fewer datagrams than it had slots for: the socket had no more then.
  int receive(int fd, std::vector<Received>& out, bool& emptied) {
    // The layout of this call: every slot is cut the same way until all are handed on.
    const std::size_t lay = seg_;
    const std::size_t row = std::min(row_, kSlotLen / lay - 1);
    for (std::size_t i = 0; i < slots_; ++i) {
      std::vector<PacketBuf>& bufs = rows_[i];
      iovec* iov = &iov_[i * (kMaxRow + 1)];
      for (std::size_t k = 0; k < row; ++k) {
        if (bufs[k].capacity() < kMaxSeg) bufs[k] = PacketBuf::for_overwrite(kMaxSeg);
        iov[k] = {bufs[k].data(), lay};
      }
      iov[row] = {area(i), kSlotLen - row * lay};
      mmsghdr& m = msgs_[i];
      m.msg_hdr = {};
      m.msg_hdr.msg_name = &names_[i];
      m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      m.msg_hdr.msg_iov = iov;
      m.msg_hdr.msg_iovlen = row + 1;
      m.msg_hdr.msg_control = control_[i].data();
      m.msg_hdr.msg_controllen = control_[i].size();
      m.msg_len = 0;
    }
    const int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(slots_), MSG_DONTWAIT, nullptr);
    if (n < 0) return errno;
    emptied = static_cast<std::size_t>(n) < slots_;
    for (int i = 0; i < n; ++i) {
      mmsghdr& m = msgs_[i];
      const SocketAddr from = from_sockaddr(reinterpret_cast<const sockaddr*>(&names_[i]), m.msg_hdr.msg_namelen);
      const std::size_t len = std::min<std::size_t>(m.msg_len, kSlotLen);
      std::size_t seg = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr); c != nullptr; c = CMSG_NXTHDR(&m.msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(c), sizeof v);
          if (v > 0) seg = static_cast<std::size_t>(v);
        }
      }
      if (len == 0) {
        out.push_back(Received{PacketBuf(), from});
        continue;
      }
      take(i, lay, row, len, std::min(seg, len), from, out);
    }
    if (static_cast<std::size_t>(n) == slots_ && slots_ < kMaxSlots) grow(slots_ * 2);
    return 0;
  }

 private:
  // Hands on the segments of slot i's datagram of `len` bytes, cut every `seg` bytes.
  void take(std::size_t i, std::size_t lay, std::size_t row, std::size_t len, std::size_t seg, const SocketAddr& from,
            std::vector<Received>& out) {
    std::vector<PacketBuf>& bufs = rows_[i];
    const std::uint8_t* rest = area(i);
    const std::size_t in_row = row * lay;  // bytes the row's buffers hold
    if (seg == lay || (seg == len && len <= lay)) {
      std::size_t off = 0;
      for (std::size_t k = 0; off < len && k < row; off += seg, ++k) {
        PacketBuf b = std::move(bufs[k]);
        b.resize(std::min(seg, len - off));
        out.push_back(Received{std::move(b), from});
      }
      for (; off < len; off += seg) {
        out.push_back(Received{PacketBuf::copy_of({rest + (off - in_row), std::min(seg, len - off)}), from});
      }
      if (seg == lay) row_ = std::max(row_, std::min((len + seg - 1) / seg, kMaxRow - 1));
    } else {
      // Spread over the row and the area at another size: gathered, then copied apart.
      std::size_t off = 0;
      for (std::size_t k = 0; k < row && off < len; ++k) {
        const std::size_t part = std::min(lay, len - off);
        std::memcpy(gather_.get() + off, bufs[k].data(), part);
        off += part;
      }
      if (off < len) std::memcpy(gather_.get() + off, rest, len - off);
      for (off = 0; off < len; off += seg) {
        out.push_back(Received{PacketBuf::copy_of({gather_.get() + off, std::min(seg, len - off)}), from});
      }
    }
    // Later calls follow the size coalesced datagrams have now.
    if (seg != len && seg != lay && seg >= kMinSeg && seg <= kMaxSeg) seg_ = seg;
  }

  std::uint8_t* area(std::size_t i) noexcept { return areas_.get() + i * kSlotLen; }

  void grow(std::size_t n) {
    rows_.resize(n);
    for (std::vector<PacketBuf>& r : rows_) r.resize(kMaxRow);
    // Not zero-filled: every byte handed on was written by the kernel first.
    areas_.reset(new std::uint8_t[n * kSlotLen]);
    slots_ = n;
  }

  // Segment size the rows are cut for: the largest datagram a stream sends on a 1500-byte path.
  std::size_t seg_ = 1472;
  // Buffers per row: one to begin with, for single datagrams.
  std::size_t row_ = 1;
  std::size_t slots_ = 0;
  std::vector<std::vector<PacketBuf>> rows_;
  std::unique_ptr<std::uint8_t[]> areas_;
  std::unique_ptr<std::uint8_t[]> gather_{new std::uint8_t[kSlotLen]};
  std::array<mmsghdr, kMaxSlots> msgs_{};
  std::array<iovec, kMaxSlots * (kMaxRow + 1)> iov_{};
  std::array<sockaddr_storage, kMaxSlots> names_{};
  std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kMaxSlots> control_{};
};

}  // namespace

asio::awaitable<void> run(std::shared_ptr<UdpSocket> udp, std::shared_ptr<StreamTable> table,
                          std::shared_ptr<SubscriberSlot> subscriber) {
  auto batch = std::make_unique<Batch>();
  std::vector<Received> got;
  EchoCounter echoes;
  ShortageBackoff shortage;
  UnknownIdLog unknown;
  const rt::Clock clock = rt::clock_of(udp->executor());
  asio::ip::udp::socket& sock = udp->raw();
  const int fd = sock.native_handle();
  int burst = 0;
  // Set when the socket is known to be empty. A batch with slots to spare found it so: the loop
  // waits straight away instead of asking again only to hear EAGAIN. The wait re-arms the
  // socket's readiness, so a datagram that came in meanwhile ends it at once.
  bool emptied = false;
  for (;;) {
    if (emptied) {
      burst = 0;
      emptied = false;
      co_await sock.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
    }
    got.clear();
    const int err = batch->receive(fd, got, emptied);
    udp->count_receive_call();
    if (err == EAGAIN || err == EWOULDBLOCK) {
      emptied = true;
      continue;
    }
    if (err != 0) {
      switch (classify(err)) {
        case ErrorClass::Retry:
          continue;
        case ErrorClass::Shortage: {
          auto paused = co_await rt::sleep(shortage.on_shortage());
          if (!paused) co_return;  // cancelled
          continue;
        }
        case ErrorClass::Echo: {
          EchoCounter::Step step = echoes.on_echo();
          DIAG_TRACE("drift::rx", "receive: send echo skipped", diag::f("err", IoError::from_os(err).message()),
                     diag::f("skipped", step.skipped));
          if (step.note)
            DIAG_DEBUG("drift::rx", "receive: many echoes in a row, pausing from now on", diag::f("skipped", step.skipped));
          if (step.pause) {
            auto paused = co_await rt::sleep(std::chrono::milliseconds(10));
            if (!paused) co_return;  // cancelled
          }
          continue;
        }
        case ErrorClass::Fatal:
          DIAG_WARN("drift::rx", "receive stopped: fatal recv_from error", diag::f("err", IoError::from_os(err).message()));
          co_return;
      }
    }
    const bool z = stream::diag_probe::z_on();
    if (z) g_received.fetch_add(got.size(), std::memory_order_relaxed);
    echoes.reset();
    shortage.reset();
    dispatch_batch(got, *table, *subscriber, unknown, clock.now(), z);
    burst += static_cast<int>(got.size());
    if (emptied) continue;
    if (burst >= kBurst) {
      burst = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

}  // namespace driftsock::native::socket_recv
