#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "driftsock/native/async_stream/core.hpp"
#include "driftsock/native/async_stream/stream.hpp"
#include "driftsock/native/congestion/bbr.hpp"
#include "driftsock/native/header.hpp"
#include "driftsock/native/saturating.hpp"
#include "driftsock/native/stream/outgoing.hpp"
#include "driftsock/native/stream/send_step.hpp"

namespace driftsock::native::async_stream::write {

namespace {

using stream::StreamState;

constexpr std::uint64_t kMinRoom = 65536;

// Whether the stream takes data now; the error to report when it does not.
std::error_code refusal(const StreamState& s) {
  if (s.connected) {
    if (s.end_seq) return StreamErrc::already_shut_down;
    if (!s.udp_socket) return StreamErrc::stream_closed;
    return {};
  }
  // A listening stream queues data for the peer it has not met yet.
  const bool detached = !s.control_watch || s.control_watch->borrow();
  if ((s.firewall_hook || s.hook_deciding) && !detached) return {};
  return StreamErrc::not_connected;
}

// Payload bytes per packet at the current MTU and address family.
std::uint64_t payload_per_packet(const StreamState& s) { return s.mtu - s.overhead(); }

struct Room {
  std::uint64_t outstanding;
  std::uint64_t limit;
};

// What is queued or in flight (payload only) against what the windows and the send buffer allow.
Room room(const StreamState& s) {
  const std::uint64_t headers = header::kHeaderLen * ((s.sent_map.size() - s.sacked_count) + s.send_queue.size());
  const std::uint64_t gross = s.inflight_bytes + s.queued_bytes;
  const std::uint64_t outstanding = gross > headers ? gross - headers : 0;
  const std::uint64_t window = std::min<std::uint64_t>(s.remote_window, s.send_window_cap);
  const std::uint64_t base = std::min(window, std::uint64_t{s.cwnd} * payload_per_packet(s));
  const std::uint64_t limit = saturating_add<std::uint64_t>(base, s.send_buffer);
  return {outstanding, limit};
}

// The earlier writes' outcomes that are known now: the first failure is reported (once).
std::error_code take_failures(Core& c) {
  while (!c.completions.empty()) {
    std::expected<stream::WriteResult, rt::TryRecvError> r = c.completions.front().try_recv();
    if (!r && r.error() == rt::TryRecvError::Empty) return {};
    c.completions.pop_front();
    if (!r) return StreamErrc::closed_pipe;
    if (!*r) return from_drift_error(r->error());
  }
  return {};
}

std::vector<stream::outgoing::Outgoing>& scratch() {
  thread_local std::vector<stream::outgoing::Outgoing> v;
  v.clear();
  return v;
}

// Cuts `src` into data packets of at most `per` payload bytes each, their headers left to fill.
void cut(std::span<const std::uint8_t> src, std::uint64_t per, std::vector<stream::outgoing::Outgoing>& batch) {
  for (std::size_t at = 0; at < src.size();) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(per, src.size() - at));
    PacketBuf d = PacketBuf::for_overwrite(header::kHeaderLen + len);
    std::memcpy(d.data() + header::kHeaderLen, src.data() + at, len);
    at += len;
    batch.push_back({0, std::move(d)});
  }
}

Attempt attempt(Core& c, std::span<const std::uint8_t> src) {
  if (c.shut_down) return {false, 0, StreamErrc::shut_down};
  if (std::error_code ec = take_failures(c)) return {false, 0, ec};
  if (src.empty()) return {false, 0, {}};

  if (!c.doorbell_looked_up) {
    c.doorbell_looked_up = true;
    c.doorbell = stream::processor_task::doorbell_of(c.state.get());
  }
  std::shared_ptr<stream::processor_task::Doorbell> bell = c.doorbell.lock();
  std::size_t n;
  std::uint64_t per;
  {
    auto g = c.state->lock();
    StreamState& s = *g;
    if (std::error_code ec = refusal(s)) return {false, 0, ec};
    const Room r = room(s);
    if (r.outstanding >= r.limit) return {true, 0, {}};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(r.limit - r.outstanding, kMinRoom), src.size()));
    if (!s.udp_socket) return {false, 0, StreamErrc::stream_closed};
    per = payload_per_packet(s);
  }
  // The bytes are copied into their packets without the stream's lock: the processor, which
  // needs that lock for every acknowledgement, does not wait behind a large copy.
  std::vector<stream::outgoing::Outgoing>& batch = scratch();
  cut(src.first(n), per, batch);
  auto [tx, rx] = rt::oneshot<stream::WriteResult>();
  {
    auto g = c.state->lock();
    StreamState& s = *g;
    std::error_code ec = refusal(s);
    if (!ec && !s.udp_socket) ec = StreamErrc::stream_closed;
    if (ec) {
      batch.clear();
      return {false, 0, ec};
    }
    // The path shrank meanwhile (a new path starts from the base size): cut again.
    if (payload_per_packet(s) < per) {
      batch.clear();
      cut(src.first(n), payload_per_packet(s), batch);
    }

    const auto k = static_cast<std::uint32_t>(batch.size());
    const std::uint32_t first = s.next_seq;
    s.next_seq += k;
    s.write_waiters.push_back(stream::WriteWaiter{std::move(tx), first + k});

    header::PacketHeader h;
    h.flags = header::DATA;
    h.stream_id = s.remote_id;
    h.window = header::kPlaceholderWindow;
    h.ack = s.recv_next;
    for (std::uint32_t i = 0; i < k; ++i) {
      h.seq = first + i;
      batch[i].seq = h.seq;
      h.write(batch[i].datagram.data());
    }
    const Instant now = s.clock.now();
    // A write that finds the stream idle restarts the congestion controller's clocks.
    if (s.sent_map.empty() && s.send_queue.empty()) congestion::bbr::update(s, now);
    stream::outgoing::queue_for_send(s, batch, s.remote_addr.value_or(SocketAddr::unspecified_v4()), !bell);
    batch.clear();
    // With a running processor an idle stream sends at once from here; the processor is still
    // told (it arms the time-out and serves whatever the step left).
    if (bell) stream::send_step::send_inline(s, now);
  }
  if (bell) stream::processor_task::kick(*bell);
  c.completions.push_back(std::move(rx));
  return {false, n, {}};
}

}  // namespace

Attempt poll_write(Core& c, std::span<const std::uint8_t> src) {
  Attempt a = attempt(c, src);
  c.last_write_poll = c.clock.now();
  c.last_write_pending = a.pending;
  return a;
}

bool park_writer(Core& c, std::move_only_function<void()> wake) {
  std::optional<Waker> old;
  {
    auto g = c.state->lock();
    StreamState& s = *g;
    // A stream that no longer takes data, or has room again, is tried at once instead.
    if (refusal(s)) return false;
    const Room r = room(s);
    if (r.outstanding < r.limit) return false;
    old = std::exchange(s.writer_waker, std::move(wake));
  }
  return true;
}

void unpark_writer(Core& c) {
  std::optional<Waker> old;
  auto g = c.state->lock();
  old = std::exchange(g->writer_waker, std::nullopt);
  g.unlock();
}

asio::awaitable<std::error_code> flush(std::shared_ptr<Core> c) {
  while (!c->completions.empty()) {
    std::expected<stream::WriteResult, rt::RecvError> r = co_await c->completions.front().recv();
    if (!r && r.error() == rt::Error::Cancelled) co_return asio::error::operation_aborted;  // still pending
    c->completions.pop_front();
    if (!r) co_return StreamErrc::closed_pipe;
    if (!*r) co_return from_drift_error(r->error());
  }
  co_return std::error_code();
}

asio::awaitable<std::error_code> shutdown(std::shared_ptr<Core> c) {
  if (!c->shut_down) {
    auto [tx, rx] = rt::oneshot<stream::WriteResult>();
    {
      auto g = c->state->lock();
      StreamState& s = *g;
      // A stream that never met its peer has nothing to end.
      if (!s.connected) co_return std::error_code();
      c->shut_down = true;
      if (s.remote_addr) {
        const std::uint32_t seq = s.next_seq;
        s.end_seq = seq;
        s.next_seq += 1;
        s.write_waiters.push_back(stream::WriteWaiter{std::move(tx), seq + 1});
        header::PacketHeader h;
        h.flags = header::END;
        h.stream_id = s.remote_id;
        h.window = header::kPlaceholderWindow;
        h.seq = seq;
        h.ack = s.recv_next;
        stream::outgoing::Outgoing end{seq, header::build_bare(h)};
        stream::outgoing::queue_for_send(s, std::span(&end, 1), *s.remote_addr);
        c->completions.push_back(std::move(rx));
      }
    }
  }
  std::error_code ec = co_await flush(c);
  if (ec == StreamErrc::closed_pipe) ec = {};
  if (!ec) c->shutdown_done = true;
  co_return ec;
}

}  // namespace driftsock::native::async_stream::write
