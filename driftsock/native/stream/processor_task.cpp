#include "driftsock/native/stream/processor_task.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "driftsock/native/header.hpp"
#include "driftsock/native/socket.hpp"
#include "driftsock/native/stream/control.hpp"
#include "driftsock/native/stream/destroy.hpp"
#include "driftsock/native/stream/diag.hpp"
#include "driftsock/native/stream/handle.hpp"
#include "driftsock/native/stream/intake.hpp"
#include "driftsock/native/stream/linger.hpp"
#include "driftsock/native/stream/processor_timers.hpp"
#include "driftsock/native/stream/rto.hpp"
#include "driftsock/native/stream/send_step.hpp"
#include "driftsock/native/stream/sent_map_rack.hpp"
#include "driftsock/native/stream/transmit.hpp"
#include "driftsock/native/tx_err_async.hpp"
#include "driftsock/native/udp.hpp"
#include "rt/random.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace driftsock::native::stream::processor_task {

// The task parks in one place only, its packet channel. Whatever else needs it (a command, a
// timer) rings this bell, which drops an empty message into that channel; an empty message
// never comes from the network, where every stream packet has at least its 20-byte header.
class Doorbell {
 public:
  explicit Doorbell(PacketSink sink) : sink_(std::move(sink)) {}

  void ring() noexcept {
    if (!rung_.exchange(true)) (void)sink_.try_send(PacketMsg{});
  }
  // Called at the start of every turn, before the task looks at what is ready.
  void rearm() noexcept { rung_.store(false); }

  void command(StreamCommand c) noexcept {
    commands_.fetch_or(kAny | static_cast<std::uint16_t>(c));
    ring();
  }
  bool has_commands() const noexcept { return commands_.load() != 0; }
  // The OR of every command byte since the last call.
  std::uint8_t take_commands() noexcept { return static_cast<std::uint8_t>(commands_.exchange(0)); }

 private:
  static constexpr std::uint16_t kAny = 0x100;
  PacketSink sink_;
  std::atomic<bool> rung_{false};
  std::atomic<std::uint16_t> commands_{0};
};

void kick(Doorbell& bell) noexcept { bell.command(StreamCommand::Kick); }

namespace {

// The doorbells of the running processors, by stream state.
struct Doorbells {
  std::mutex mu;
  std::unordered_map<const StreamCell*, std::weak_ptr<Doorbell>> map;
};
Doorbells& doorbells() {
  static Doorbells* d = new Doorbells();  // never destroyed: processors may outlive statics
  return *d;
}

// Lists a processor's doorbell while it runs.
class ListedDoorbell {
 public:
  ListedDoorbell(const StreamCell* key, const std::shared_ptr<Doorbell>& bell) : key_(key) {
    std::lock_guard lk(doorbells().mu);
    doorbells().map[key_] = bell;
  }
  ~ListedDoorbell() {
    std::lock_guard lk(doorbells().mu);
    doorbells().map.erase(key_);
  }
  ListedDoorbell(const ListedDoorbell&) = delete;
  ListedDoorbell& operator=(const ListedDoorbell&) = delete;

 private:
  const StreamCell* key_;
};

}  // namespace

std::shared_ptr<Doorbell> doorbell_of(const StreamCell* state) {
  std::lock_guard lk(doorbells().mu);
  auto it = doorbells().map.find(state);
  return it == doorbells().map.end() ? nullptr : it->second.lock();
}

namespace {

// Commands coalesce: however many arrive before the task looks, it handles them in one turn.
asio::awaitable<void> forward_commands(CommandReceiver rx, std::shared_ptr<Doorbell> bell) {
  while (auto c = co_await rx.recv()) bell->command(*c);  // ends when closed or cancelled
}

// An unbiased pick among the ready branches, from the processor's xorshift generator `x`
// (seeded from the stream's random source).
std::uint32_t random_start(std::uint64_t& x, std::uint32_t n) noexcept {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return static_cast<std::uint32_t>(((x >> 32) * n) >> 32);
}

enum Branch : std::uint32_t { kPacket = 0, kCommand, kPacing, kRto, kLoss, kWindowProbe, kOwedStep, kBranches };

// Turns handled back to back before the task lets other work on its thread run.
constexpr int kTurnsPerYield = 64;
// Packets answered by one ACK at most when they arrive back to back.
constexpr int kAckBatch = 64;

// Builds the ACK from the state as it is now and sends it.
void send_ack_now(const SharedState& st) {
  std::optional<PacketBuf> ack;
  SocketAddr dest;
  std::shared_ptr<UdpSocket> sock;
  {
    auto g = st->lock();
    StreamState& s = *g;
    if (s.udp_socket && s.remote_addr) {
      ack = header::build_ack(s);
      dest = *s.remote_addr;
      sock = s.udp_socket;
    }
  }
  if (ack) transmit::send_or_detach(sock, std::move(*ack), dest, "raw");
}

struct ProcessorArgs {
  SharedState state;
  std::optional<PacketInbox> packets;
  std::optional<CommandReceiver> commands;
  std::optional<PacketSink> bell_sink;
  linger::LingerGuard guard;
  std::uint32_t local_id = 0;
  bool started = false;

  ProcessorArgs() = default;
  ProcessorArgs(ProcessorArgs&& o) noexcept
      : state(std::move(o.state)),
        packets(std::move(o.packets)),
        commands(std::move(o.commands)),
        bell_sink(std::move(o.bell_sink)),
        guard(std::move(o.guard)),
        local_id(o.local_id),
        started(o.started) {}
  // A task dropped before it ever ran: its control state ends first, then the linger guard.
  ~ProcessorArgs() {
    if (!started && state) {
      auto g = state->lock();
      control::teardown(*g);
    }
  }
};

// Runs when the task is dropped where it waits: its receivers go, then the linger guard, then
// the control state.
struct AbortTail {
  ProcessorArgs& a;
  bool done = false;
  ~AbortTail() {
    if (done) return;
    a.packets.reset();
    a.commands.reset();
    a.guard.close();
    auto g = a.state->lock();
    control::teardown(*g);
  }
};

// The processor's own record and the handling of each branch, as plain functions: the task body
// below only waits, transmits and runs send steps. (Kept out of the coroutine so that its frame,
// alive for the stream's whole life, stays small.)
class Processor {
 public:
  // What the task body does after a branch.
  struct Next {
    enum class Do : std::uint8_t { Nothing, Step, End } what = Do::Nothing;
    diag::StepCause cause = diag::StepCause::Kick;
    std::optional<BuiltDestroy> destroy;  // to transmit first
    const char* label = "";
  };

  Processor(ProcessorArgs& a, const asio::any_io_executor& ex, std::shared_ptr<Doorbell> bell, rt::Clock clock)
      : a_(a),
        started_at_(clock.now()),
        timers_(started_at_, clock),
        bell_(std::move(bell)),
        alarm_(ex, clock) {
    ictx_.state = a.state;
    ictx_.local_id = a.local_id;
    ictx_.timers = &timers_;
  }

  ProcessorTimers& timers() noexcept { return timers_; }
  Instant now() const { return timers_.clock().now(); }
  send_step::SendStepOutput& out() noexcept { return out_; }
  bool closing() const noexcept { return closing_; }
  bool has_packet() const noexcept { return pending_.has_value(); }
  // A send step is about to run: it serves any step a packet asked for.
  void stepping() noexcept {
    step_owed_ = false;
    packets_since_step_ = 0;
  }

  // Takes the next real packet, skipping the bell's empty messages. The one after it is taken
  // too, and its header fetched while this one is handled: a large batch of datagrams has left
  // the cache by the time its last packets come up.
  void take_packet() {
    bell_->rearm();
    while (!pending_) {
      std::optional<PacketMsg> m = std::exchange(ahead_, std::nullopt);
      if (!m) m = a_.packets->try_recv();
      if (!m) break;
      offer(std::move(*m));
    }
    while (pending_ && !ahead_) {
      std::optional<PacketMsg> m = a_.packets->try_recv();
      if (!m) break;
      if (m->bytes.empty()) continue;  // the bell: its commands wait in the bell itself
      __builtin_prefetch(m->bytes.data());
      ahead_ = std::move(m);
    }
    if (!pending_ || acks_held_ >= kAckBatch) {
      intake::hand_over(ictx_, now());
      flush_ack();
    }
  }
  void offer(PacketMsg&& m) {
    if (!m.bytes.empty()) pending_.emplace(std::move(m));
  }

  // The branches ready at `now`, one bit each.
  std::uint32_t ready(Instant now) const {
    std::uint32_t r = 0;
    if (pending_) r |= 1u << kPacket;
    if (bell_->has_commands()) r |= 1u << kCommand;
    if (timers_.fired(Timer::Pacing, now)) r |= 1u << kPacing;
    if (timers_.fired(Timer::Rto, now)) r |= 1u << kRto;
    if (timers_.fired(Timer::Loss, now)) r |= 1u << kLoss;
    if (timers_.fired(Timer::WindowProbe, now)) r |= 1u << kWindowProbe;
    if (step_owed_ && (!pending_ || packets_since_step_ >= kAckBatch)) r |= 1u << kOwedStep;
    return r;
  }

  // Before the task sleeps: the alarm goes off at the earliest deadline.
  void arm_alarm(Instant now) {
    if (alarm_at_ <= now) alarm_at_ = Instant::max();  // that alarm has gone off
    const Instant earliest = timers_.earliest();
    if (earliest >= alarm_at_) return;
    alarm_at_ = earliest;
    alarm_.expires_at(earliest);
    alarm_.async_wait([bell = bell_](std::error_code ec) {
      if (!ec) bell->ring();
    });
  }

  Next handle(std::uint32_t branch, Instant now) {
    // Whatever else happens sees the application served first (an end marker after its data).
    if (branch != kPacket) intake::hand_over(ictx_, now);
    switch (branch) {
      case kPacket: return on_packet(now);
      case kOwedStep: {
        flush_ack();
        diag::step_started(diag::StepCause::Inline, std::nullopt, now);
        return Next{Next::Do::Step, diag::StepCause::Inline};
      }
      case kCommand: return on_command(now);
      case kPacing: {
        Next n{Next::Do::Step, diag::StepCause::Timer};
        diag::step_started(diag::StepCause::Timer, first_deferred_kick_, now);
        first_deferred_kick_.reset();
        return n;
      }
      case kRto: return on_rto(now);
      case kLoss: return on_loss(now);
      case kWindowProbe: return on_window_probe(now);
      default: return {};
    }
  }

  // Sends the ACK that the packets handled so far asked for, built from the state as it is now.
  void flush_ack() {
    if (!ack_due_) return;
    ack_due_ = false;
    acks_held_ = 0;
    send_ack_now(a_.state);
  }

  // The end, whatever ended the task.
  void end() {
    intake::hand_over(ictx_, now());
    flush_ack();
    // The tombstone takes the stream's place before its control state ends, as on an abort:
    // whoever sees that end finds the tombstone in place (or the table entry gone) already.
    a_.guard.close();
    Ring<WriteWaiter> waiters;
    std::optional<Waker> writer;
    std::optional<UnboundedTx<StreamCommand>> commands;
    std::optional<UnboundedTx<Delivery>> data;
    std::optional<OneshotTx<Unit>> end_signal;
    {
      auto g = a_.state->lock();
      StreamState& s = *g;
      diag::final_zr(s);
      s.connected = false;
      commands = std::exchange(s.command_sender, std::nullopt);
      control::teardown(s);
      waiters = std::exchange(s.write_waiters, {});
      writer = std::exchange(s.writer_waker, std::nullopt);
      // Nothing will be delivered any more: a reader still waiting sees the end of the stream.
      data = std::exchange(s.data_sender, std::nullopt);
      end_signal = std::exchange(s.end_signal, std::nullopt);
    }
    commands.reset();
    data.reset();
    if (end_signal) end_signal->send(Unit{});
    for (WriteWaiter& w : waiters) {
      if (w.done) w.done->send(WriteResult(std::unexpected(DriftError::stream_closed())));
    }
    waiters.clear();
    if (writer) (*writer)();
    alarm_.cancel();
    pending_.reset();
    ahead_.reset();
  }

 private:
  void defer_kick(Instant at) {
    if (diag_probe::z_on() && !first_deferred_kick_) first_deferred_kick_ = at;
    timers_.arm(Timer::Pacing, at);
  }

  Next on_packet(Instant now) {
    PacketMsg msg = std::move(*pending_);
    pending_.reset();
    ictx_.closing = closing_;
    ictx_.backlog = diag_probe::z_on() ? a_.packets->size() : 0;
    intake::IntakeResult r = intake::on_packet(ictx_, msg, now);
    if (r.ack) {
      ack_due_ = true;
      ++acks_held_;
    }
    if (step_owed_) ++packets_since_step_;
    if (r.next == intake::IntakeResult::Next::End) {
      intake::hand_over(ictx_, now);
      flush_ack();
      return Next{Next::Do::End, diag::StepCause::Inline, std::move(r.destroy), "closed"};
    }
    // The send step runs once the packets waiting now are handled: acknowledgements that arrive
    // together move the windows first, and the step then fills them in one go.
    if (r.next == intake::IntakeResult::Next::Kick) step_owed_ = true;
    return {};
  }

  Next on_command(Instant now) {
    const std::uint8_t cmd = bell_->take_commands();
    closing_ = closing_ || (cmd & static_cast<std::uint8_t>(StreamCommand::Closing)) != 0;
    bool now_step = closing_;
    {
      auto g = a_.state->lock();
      StreamState& s = *g;
      if (s.aborted) {
        Next n{Next::Do::End, diag::StepCause::Kick, build_destroy(s), "abort"};
        s.connected = false;
        if (s.data_sender) s.data_sender->send(Delivery::end_marker());
        if (auto signal = std::exchange(s.end_signal, std::nullopt)) signal->send(Unit{});
        return n;
      }
      if (!now_step) now_step = s.sent_map.empty();
      if (std::exchange(s.rto_owed, false) && !s.sent_map.empty()) {
        timers_.arm(Timer::Rto, now + std::chrono::milliseconds(s.rto_ms));
      }
    }
    if (now_step) {
      diag::step_started(diag::StepCause::Kick, std::nullopt, now);
      return Next{Next::Do::Step, diag::StepCause::Kick};
    }
    // Packets in flight: let the acknowledgements already waiting go first and merge the kicks
    // of several writes into one step.
    defer_kick(now);
    return {};
  }

  Next on_rto(Instant now) {
    rto::RtoOutcome o;
    {
      auto g = a_.state->lock();
      o = rto::on_timeout(*g, now);
    }
    if (o.kind == rto::RtoOutcome::Kind::Failed) {
      rto::complete_failed_writes(o.failed_writes);
      auto g = a_.state->lock();
      const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at_).count();
      rto::end_stream(*g, now, closing_, age);
      return Next{Next::Do::End};
    }
    timers_.arm(Timer::Rto, now + o.rearm);
    defer_kick(now);
    return {};
  }

  Next on_loss(Instant now) {
    timers_.disarm(Timer::Loss, now);
    std::uint32_t lost;
    {
      auto g = a_.state->lock();
      const sent_map_rack::LossOutcome o = sent_map_rack::mark_lost(*g, now);
      g->diag.marks_timer += o.lost;
      g->diag.lost_total += o.lost;
      lost = g->lost_count;
    }
    if (lost != 0) defer_kick(now);
    return {};
  }

  Next on_window_probe(Instant now) {
    std::optional<PacketBuf> probe;
    SocketAddr dest;
    std::shared_ptr<UdpSocket> sock;
    {
      auto g = a_.state->lock();
      StreamState& s = *g;
      if (s.window_probe_pending && s.remote_window == 0) {
        if (s.udp_socket && s.remote_addr) {
          probe = header::build_window_probe(s);
          dest = *s.remote_addr;
          sock = s.udp_socket;
        }
        timers_.arm(Timer::WindowProbe, now + std::chrono::milliseconds(2 * std::uint64_t{s.rto_ms}));
      } else {
        s.window_probe_pending = false;
        timers_.disarm(Timer::WindowProbe, now);
      }
    }
    if (probe) transmit::send_or_detach(sock, std::move(*probe), dest, "raw");
    return {};
  }

  ProcessorArgs& a_;
  const Instant started_at_;
  ProcessorTimers timers_;
  std::shared_ptr<Doorbell> bell_;
  rt::Timer alarm_;
  Instant alarm_at_ = Instant::max();
  intake::IntakeContext ictx_;
  send_step::SendStepOutput out_;
  std::optional<PacketMsg> pending_;
  std::optional<PacketMsg> ahead_;  // the packet after `pending_`, already taken from the channel
  bool closing_ = false;
  // An acknowledgement owed for packets handled; sent once no further packet is waiting.
  bool ack_due_ = false;
  int acks_held_ = 0;
  // A send step asked for by a packet, run when no further packet waits (or after kAckBatch).
  bool step_owed_ = false;
  int packets_since_step_ = 0;
  // With the send diagnostics on: when the oldest kick still waiting for the pacing timer came.
  std::optional<Instant> first_deferred_kick_;
};

asio::awaitable<void> run(ProcessorArgs a) {
  a.started = true;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto bell = std::make_shared<Doorbell>(std::move(*a.bell_sink));
  a.bell_sink.reset();
  ListedDoorbell listed(a.state.get(), bell);
  rt::TaskHandle<void> forwarder = rt::spawn(ex, forward_commands(std::move(*a.commands), bell));
  a.commands.reset();
  rt::Clock clock;
  std::uint64_t branch_seed = 0;
  {
    auto g = a.state->lock();
    clock = g->clock;
    rt::Random& rng = g->random ? *g->random : rt::secure_random();
    while (branch_seed == 0) branch_seed = std::uint64_t{rng.u32()} << 32 | rng.u32();
  }
  auto p = std::make_unique<Processor>(a, ex, std::move(bell), clock);
  AbortTail tail{a};

  int turns = 0;
  for (;;) {
    if (++turns >= kTurnsPerYield) {
      turns = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
    p->take_packet();
    const Instant now = p->now();
    const std::uint32_t ready = p->ready(now);
    if (ready == 0) {
      // Sleep until a packet, a command or the earliest deadline.
      p->arm_alarm(now);
      auto m = co_await a.packets->recv();
      if (!m && m.error() == rt::Error::Cancelled) co_return;  // aborted: the tail tears down
      if (!m) break;  // the packet channel is closed
      p->offer(std::move(*m));
      turns = 0;
      continue;
    }
      std::uint32_t branch = random_start(branch_seed, kBranches);
    while ((ready & (1u << branch)) == 0) branch = (branch + 1) % kBranches;

    Processor::Next next = p->handle(branch, now);
    if (next.destroy) {
      co_await tx_err::send(std::move(next.destroy->datagram), next.destroy->dest, next.destroy->socket, next.label);
    }
    if (next.what == Processor::Next::Do::End) break;
    if (next.what == Processor::Next::Do::Step) {
      p->stepping();
      if (co_await send_step::kick(a.state, p->timers(), p->closing(), p->out())) break;
    }
  }
  p->end();
  forwarder.abort();
  p.reset();
  a.packets.reset();
  tail.done = true;
}

}  // namespace

std::expected<void, IoError> start(DriftStream& h, const DriftSocket& s, CommandReceiver commands) {
  std::shared_ptr<UdpSocket> udp = socket::udp_of(s);
  if (!udp) return std::unexpected(errors::socket_not_bound());
  std::optional<PacketInbox> packets = h.take_packet_receiver();
  if (!packets) return std::unexpected(errors::other(errors::kProcessorStarted));
  if (!h.packet_sender()) return std::unexpected(errors::other(errors::kAlreadyConsumed));

  {
    // The stream runs on its socket's clock. One made before it knew its runtime takes that clock
    // now, and with it the stamp its creation left on the congestion controller.
    auto g = h.state()->lock();
    const rt::Clock clock = rt::clock_of(udp->executor());
    if (g->clock != clock) {
      g->clock = clock;
      g->bbr.min_rtt_stamp = clock.now();
    }
  }
  ProcessorArgs a;
  a.state = h.state();
  a.packets = std::move(packets);
  a.commands = std::move(commands);
  a.bell_sink = *h.packet_sender();
  a.guard = linger::LingerGuard(socket::table_of(s), *h.packet_sender(), h.local_id(), h.state(), udp);
  a.local_id = h.local_id();
  h.set_processor(rt::spawn(udp->executor(), run(std::move(a))));
  return {};
}

}  // namespace driftsock::native::stream::processor_task
