/*
 * Ends the life of a stream adapter and builds one from a stream handle. `into_async` moves the
 * processor task, the delivery channel and the shared state into a `Core`, which `drop` later
 * takes apart. Dropping logs statistics, then lets the processor finish by itself, queues a
 * DESTROY behind unfinished data under a time limit, or sends it at once and aborts the processor.
 * The stream state is touched only under its lock; direct sends and the completion of waiting
 * writes happen after it is released.
 */
#include <algorithm>

#include <asio/io_context.hpp>
#include <asio/system_executor.hpp>

#include "diag/diag.hpp"
#include "driftsock/native/async_stream/core.hpp"
#include "driftsock/native/async_stream/stream.hpp"
#include "driftsock/native/stream/destroy.hpp"
#include "driftsock/native/stream/outgoing.hpp"
#include "driftsock/native/stream/recv_window.hpp"
#include "driftsock/native/stream/transmit.hpp"
#include "driftsock/native/udp.hpp"
#include "rt/time.hpp"

namespace driftsock::native::async_stream {

// Milliseconds, or None when there was no such moment (for the statistics events).
struct OptMs {
  std::optional<std::int64_t> v;
};

namespace {

using stream::StreamState;

// False for an empty executor, a stopped context, or one whose lookup throws `invalid_argument`.
// `drop` then closes at once instead of spawning a task that might never run.
bool runtime_running(const asio::any_io_executor& ex) {
  if (!ex) return false;
  try {
    return !rt::detail::io_context_of(ex).stopped();
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// A moment at or after `now` gives 0, never a negative number, and fractions are cut off: 2.7 ms
// gives 2.
std::optional<std::int64_t> ms_ago(std::optional<Instant> at, Instant now) {
  if (!at) return std::nullopt;
  return *at >= now ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now - *at).count();
}


// Does nothing when there was no DESTROY to build. Called without the stream lock held.
void send_destroy_now(std::optional<stream::BuiltDestroy> d) {
  if (d) stream::transmit::send_or_detach(d->socket, std::move(d->datagram), d->dest, "close");
}

// Waits for the processor to finish its work; when it takes too long, the stream is given up:
// everything unacknowledged is discarded, waiting writes fail, and the peer gets a DESTROY.
asio::awaitable<void> close_task(rt::TaskHandle<void> processor, std::weak_ptr<stream::StreamCell> weak,
                                 stream::Duration limit) {
  // An empty result means that the limit passed or that this task was cancelled; the cancellation
  // state below tells the two apart.
  auto joined = co_await rt::timeout(limit, processor.join());
  if (joined) co_return;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;  // aborted itself: nothing is given up
  // The task holds the state only weakly, so waiting here does not keep it alive. If it is gone,
  // just the abort is left to do.
  std::shared_ptr<stream::StreamCell> cell = weak.lock();
  if (cell) {
    std::optional<stream::BuiltDestroy> d;
    stream::Ring<stream::WriteWaiter> waiters;
    {
      auto g = cell->lock();
      StreamState& s = *g;
      // Built before the clearing below, from the state as the peer last knew it.
      d = stream::build_destroy(s);
      // During a transmit the datagrams are moved aside, so that clearing the map does not free
      // their buffers.
      if (s.transmitting) {
        for (auto it = s.sent_map.begin(); it != s.sent_map.end(); ++it)
          s.sent_given_up.push_back(std::move(it.value().datagram));
      }
      // The maps, queues and counters describe the same packets and must be emptied together under
      // this one lock; a counter left behind would count packets that no longer exist.
      s.sent_map.clear();
      s.send_order.clear();
      s.unsacked.clear();
      s.retransmit_queue.clear();
      s.inflight_bytes = 0;
      s.sacked_count = 0;
      s.lost_count = 0;
      s.highest_sacked.reset();
      s.send_queue.clear();
      s.queued_bytes = 0;
      s.reorder_buffer.clear();
      // Must come before the two counters are zeroed, since it gives back their sum: 3000 bytes in
      // reorder and 1000 unread release 4000.
      stream::recv_window::release(s, s.reorder_bytes + s.unread_bytes);
      s.reorder_bytes = 0;
      s.unread_bytes = 0;
      s.unread_held = 0;
      // Taking the waiters out under the lock leaves an empty ring, so none is completed twice,
      // and completing them after the unlock lets whatever they wake take the lock.
      waiters = std::exchange(s.write_waiters, {});
    }
    for (stream::WriteWaiter& w : waiters) {
      if (w.done) w.done->send(stream::WriteResult(std::unexpected(DriftError::stream_closed())));
    }
    send_destroy_now(std::move(d));
  }
  processor.abort();
}

// The caller holds the stream lock. Without a command sender nobody is told.
void notify_closing(StreamState& s) {
  if (s.command_sender) s.command_sender->send(stream::StreamCommand::Closing);
}

}  // namespace

}  // namespace driftsock::native::async_stream

// Must stand at this level and ahead of `drop`, which formats `OptMs`; that is why the namespace
// is closed and opened again around it.
template <>
struct fmt::formatter<driftsock::native::async_stream::OptMs> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const driftsock::native::async_stream::OptMs& m, Ctx& ctx) const {
    if (!m.v) return fmt::formatter<std::string_view>::format("None", ctx);
    return fmt::format_to(ctx.out(), "{}", *m.v);
  }
};

namespace driftsock::native::async_stream {

void drop(Core& c) {
  const Instant now = c.clock.now();
  std::uint64_t delivered;
  std::optional<Instant> last_delivery;
  {
    // Copies the two figures so that logging runs without the lock.
    auto g = c.state->lock();
    delivered = g->delivered_bytes;
    last_delivery = g->last_delivery;
  }
  DIAG_DEBUG("driftsock::native::async_stream::read", "stream read stats", diag::f("local_id", c.local_id),
             diag::f("delivered", delivered), diag::f("taken", c.taken),
             diag::f("last_read_pending", c.last_read_pending),
             diag::f("read_poll_ms_ago", OptMs{ms_ago(c.last_read_poll, now)}),
             diag::f("delivery_ms_ago", OptMs{ms_ago(last_delivery, now)}));
  DIAG_DEBUG("driftsock::native::async_stream::write", "stream write stats", diag::f("local_id", c.local_id),
             diag::f("last_write_pending", c.last_write_pending),
             diag::f("write_poll_ms_ago", OptMs{ms_ago(c.last_write_poll, now)}));

  // `into_async` already detached the processor or never had one, so there is no task to wait for
  // or abort.
  if (!c.processor) {
    auto g = c.state->lock();
    notify_closing(*g);
    return;
  }
  // Moving the handle out and clearing the field leaves this function as the one owner: each path
  // below must detach, hand on or abort it.
  rt::TaskHandle<void> processor = std::move(*c.processor);
  c.processor.reset();

  stream::Duration t;
  bool connected;
  bool on_its_way;
  {
    auto g = c.state->lock();
    StreamState& s = *g;
    s.app_dropped = true;
    t = std::chrono::milliseconds(s.rto_ms);
    connected = s.connected;
    // Counts data not yet sent as well as data sent but still in the sent map.
    on_its_way = !s.send_queue.empty() || !s.sent_map.empty();
  }
  // Both directions closed cleanly, or nobody to talk to: the processor finishes on its own
  // and lingers.
  if ((c.shutdown_done && c.read_state == ReadState::Ended) || !connected) {
    processor.detach();
    auto g = c.state->lock();
    notify_closing(*g);
    return;
  }
  if (on_its_way && runtime_running(c.ex)) {
    {
      auto g = c.state->lock();
      StreamState& s = *g;
      // The DESTROY takes the next sequence number and is queued before Closing is announced, all
      // under one lock, so whoever reacts to Closing finds it already in the queue.
      if (std::optional<stream::BuiltDestroy> d = stream::build_destroy(s)) {
        stream::outgoing::Outgoing o{s.next_seq, std::move(d->datagram)};
        stream::outgoing::queue_for_send(s, std::span(&o, 1), d->dest);
      }
      notify_closing(s);
    }
    // Four retransmission time-outs, held between 2 and 10 seconds: 300 ms gives 1.2 s, raised to
    // 2 s; 1000 ms gives 4 s; 3000 ms gives 12 s, cut to 10 s.
    const stream::Duration limit = std::clamp<stream::Duration>(4 * t, std::chrono::seconds(2), std::chrono::seconds(10));
    rt::spawn(c.ex, close_task(std::move(processor), c.state, limit)).detach();
    return;
  }
  // Nothing is left to deliver, or no running context could wait for it.
  std::optional<stream::BuiltDestroy> d;
  {
    auto g = c.state->lock();
    d = stream::build_destroy(*g);
  }
  send_destroy_now(std::move(d));
  processor.abort();
}

// The stream held so far is closed before its core is replaced; the self-check keeps an assignment
// to itself from closing it.
DriftAsyncStream& DriftAsyncStream::operator=(DriftAsyncStream&& o) noexcept {
  if (this != &o) {
    if (core_) drop(*core_);
    core_ = std::move(o.core_);
    ex_ = std::move(o.ex_);
  }
  return *this;
}

DriftAsyncStream::~DriftAsyncStream() {
  // A moved-from adapter has no core, so each core is dropped by its last adapter only.
  if (core_) drop(*core_);
}

std::uint32_t DriftAsyncStream::local_id() const noexcept { return core_->local_id; }
const stream::SharedState& DriftAsyncStream::state() const noexcept { return core_->state; }
DriftAsyncStream::executor_type DriftAsyncStream::socket_executor() const {
  // The copied pointer keeps the socket alive after the lock is released.
  std::shared_ptr<UdpSocket> udp;
  {
    auto g = core_->state->lock();
    udp = g->udp_socket;
  }
  return udp ? udp->executor() : ex_;
}

const DriftAsyncStream::executor_type& DriftAsyncStream::core_executor(const Core& c) noexcept { return c.ex; }

DriftAsyncStream into_async(stream::DriftStream&& h, asio::any_io_executor ex) {
  auto core = std::make_shared<Core>();
  std::optional<rt::TaskHandle<void>> processor = h.take_processor();
  // The stream stays registered; the handle no longer removes it when it goes.
  if (processor) (void)h.take_registration();
  std::optional<stream::DataReceiver> deliveries = h.take_data_receiver();
  if (!deliveries) {
    // Nothing will ever be read: reads end at once, and the processor runs on by itself.
    auto [tx, rx] = rt::unbounded_channel<stream::Delivery>();
    // The sender `tx` goes out of scope with this block, which closes the channel.
    deliveries.emplace(std::move(rx));
    if (processor) processor->detach();
    processor.reset();
  }
  core->state = h.state();
  core->deliveries = std::move(*deliveries);
  core->processor = std::move(processor);
  core->local_id = h.local_id();
  if (!ex) {
    auto g = core->state->lock();
    if (g->udp_socket) ex = g->udp_socket->app_executor();
  }
  // A stream that is attached nowhere and got no executor still completes its operations (its
  // reads end, its writes are refused), on the system's own executor.
  if (!ex) ex = asio::system_executor();
  core->ex = ex;
  {
    auto g = core->state->lock();
    core->clock = g->clock;
  }
  {
    // Destroys the handle here, after everything the adapter needs has been taken out of it.
    stream::DriftStream gone = std::move(h);
  }
  return DriftAsyncStream(std::move(core), std::move(ex));
}

}  // namespace driftsock::native::async_stream
