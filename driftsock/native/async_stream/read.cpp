#include <cstring>

#include "driftsock/native/async_stream/core.hpp"
#include "driftsock/native/async_stream/stream.hpp"
#include "driftsock/native/header.hpp"
#include "driftsock/native/stream/recv_window.hpp"
#include "driftsock/native/stream/transmit.hpp"

namespace driftsock::native::async_stream::read {

namespace {

std::optional<stream::Delivery> take_next(Core& c) {
  if (c.stashed) return std::exchange(c.stashed, std::nullopt);
  return c.deliveries.try_recv();
}

// What one read took from the deliveries: their bytes and the buffer memory they held.
struct Taken {
  std::uint64_t bytes = 0;
  std::uint64_t held = 0;
};

// The application took deliveries' bytes: the window opens, and when that is worth telling the peer
// at once, an ACK carries the news. Once per read, however many deliveries it took, so that the
// reader takes the stream's lock once rather than once per packet.
void account(Core& c, const Taken& t) {
  if (t.bytes == 0 && t.held == 0) return;
  std::optional<PacketBuf> ack;
  SocketAddr dest;
  std::shared_ptr<UdpSocket> sock;
  {
    auto g = c.state->lock();
    stream::StreamState& s = *g;
    stream::recv_window::on_taken(s, t.held);
    if (stream::recv_window::on_read(s, t.bytes, s.clock.now()) && s.udp_socket && s.remote_addr) {
      ack = header::build_ack(s);
      dest = *s.remote_addr;
      sock = s.udp_socket;
    }
  }
  if (ack) stream::transmit::send_or_detach(sock, std::move(*ack), dest, "raw");
}

Attempt attempt(Core& c, std::span<std::uint8_t> dst, Taken& taken) {
  std::size_t n = 0;
  for (;;) {
    if (c.read_state == ReadState::Destroyed) {
      if (n > 0) return {false, n, {}};
      return {false, 0, StreamErrc::destroyed_by_peer};
    }
    if (c.read_state == ReadState::Ended) return {false, n, {}};
    if (c.leftover) {
      stream::Delivery& d = *c.leftover;
      const std::size_t k = std::min(d.size(), dst.size() - n);
      std::memcpy(dst.data() + n, d.buf.data() + d.offset, k);
      d.offset += static_cast<std::uint32_t>(k);
      n += k;
      if (d.size() == 0) c.leftover.reset();
      if (n == dst.size()) return {false, n, {}};
      continue;
    }
    std::optional<stream::Delivery> m = take_next(c);
    if (!m) {
      if (c.drained || c.deliveries.is_closed()) {
        c.read_state = ReadState::Ended;
        continue;
      }
      if (n > 0) return {false, n, {}};
      return {true, 0, {}};
    }
    if (!m->end) {
      taken.bytes += m->size();
      taken.held += m->held();
      c.leftover = std::move(m);
      continue;
    }
    // An end marker: the peer's END while the stream is connected; after the stream lost its
    // connection only a second marker (the peer's END, then its DESTROY) makes it a clean end.
    bool connected;
    {
      auto g = c.state->lock();
      connected = g->connected;
    }
    if (connected) {
      c.read_state = ReadState::Ended;
    } else {
      std::optional<stream::Delivery> second = take_next(c);
      c.read_state = second && second->end ? ReadState::Ended : ReadState::Destroyed;
    }
  }
}

}  // namespace

Attempt poll_read(Core& c, std::span<std::uint8_t> dst) {
  Taken taken;
  Attempt a = attempt(c, dst, taken);
  account(c, taken);
  c.last_read_poll = c.clock.now();
  c.last_read_pending = a.pending;
  c.taken += a.n;
  return a;
}

asio::awaitable<bool> readable(std::shared_ptr<Core> c) {
  auto m = co_await c->deliveries.recv();
  if (m) {
    c->stashed = std::move(*m);
  } else if (m.error() == rt::Error::Closed) {
    c->drained = true;
  } else {
    co_return false;  // cancelled: nothing taken
  }
  co_return true;
}

}  // namespace driftsock::native::async_stream::read
