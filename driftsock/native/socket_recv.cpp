#include "driftsock/native/socket_recv.hpp"

#include <cerrno>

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
constexpr std::size_t kBufLen = 65536;
// Datagrams handled in one go before the loop lets other work on its thread run.
constexpr int kBurst = 64;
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
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
      return ErrorClass::Retry;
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

void dispatch(PacketBuf&& bytes, const SocketAddr& from, StreamTable& table, SubscriberSlot& subscriber,
              UnknownIdLog& log, Clock::time_point now, bool with_instant) {
  std::span<const std::uint8_t> d = bytes.bytes();
  if (header::is_transport_packet(d)) {
    const std::uint32_t id = header::load_le32(&d[4]);
    {
      std::lock_guard lk(table.mu);
      auto it = table.map.find(id);
      if (it != table.map.end()) {
        // A full or closed packet channel drops the datagram.
        (void)it->second.try_send(
            PacketMsg{std::move(bytes), with_instant ? std::optional<Clock::time_point>(now) : std::nullopt, from});
        return;
      }
    }
    if (log.allow(id, now)) {
      DIAG_DEBUG("drift::demux", "packet for unknown stream id", diag::f("sid", id),
                 diag::f("seq", header::load_le32(&d[12])), diag::f("ack", header::load_le32(&d[16])),
                 diag::f("flags", static_cast<unsigned>(d[2])), diag::f("addr", from));
    }
  }
  std::lock_guard lk(subscriber.mu);
  if (!subscriber.tx) return;
  const std::size_t cost = bytes.capacity();
  if (subscriber.queued->load(std::memory_order_relaxed) + cost > kDatagramQueueBytes) return;
  subscriber.queued->fetch_add(cost, std::memory_order_relaxed);
  // Refused by a full or closed channel, the datagram gives its bytes back as it goes.
  (void)subscriber.tx->try_send(Datagram{std::move(bytes), from, QueuedBytes(subscriber.queued, cost)});
}

asio::awaitable<void> run(std::shared_ptr<UdpSocket> udp, std::shared_ptr<StreamTable> table,
                          std::shared_ptr<SubscriberSlot> subscriber) {
  // One zero-filled buffer for the task's lifetime.
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kBufLen]());
  EchoCounter echoes;
  UnknownIdLog unknown;
  const rt::Clock clock = rt::clock_of(udp->executor());
  asio::ip::udp::socket& sock = udp->raw();
  asio::ip::udp::endpoint ep;
  int burst = 0;
  for (;;) {
    asio::error_code ec;
    std::size_t n = sock.receive_from(asio::buffer(buf.get(), kBufLen), ep, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      burst = 0;
      co_await sock.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
      continue;
    }
    if (ec) {
      switch (classify(ec.value())) {
        case ErrorClass::Retry:
          continue;
        case ErrorClass::Echo: {
          EchoCounter::Step step = echoes.on_echo();
          DIAG_TRACE("drift::rx", "receive: send echo skipped", diag::f("err", IoError::from_os(ec.value()).message()),
                     diag::f("skipped", step.skipped));
          if (step.note)
            DIAG_DEBUG("drift::rx", "receive: many echoes in a row, pausing from now on", diag::f("skipped", step.skipped));
          if (step.pause) co_await rt::sleep(std::chrono::milliseconds(10));
          continue;
        }
        case ErrorClass::Fatal:
          DIAG_WARN("drift::rx", "receive stopped: fatal recv_from error", diag::f("err", IoError::from_os(ec.value()).message()));
          co_return;
      }
    }
    const bool z = stream::diag_probe::z_on();
    if (z) g_received.fetch_add(1, std::memory_order_relaxed);
    echoes.reset();
    dispatch(PacketBuf::copy_of({buf.get(), n}), from_endpoint(ep), *table, *subscriber, unknown, clock.now(), z);
    if (++burst >= kBurst) {
      burst = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

}  // namespace driftsock::native::socket_recv
