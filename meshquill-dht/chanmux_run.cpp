// The Chanmux session loop and the channel handles.

#include <algorithm>
#include <iterator>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/chanmux.hpp"
#include "meshquill-dht/secret_stream/session.hpp"
#include "rt/notify.hpp"
#include "rt/ready_wake.hpp"

namespace meshquill_dht::chanmux {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* TARGET = "meshquill_dht::chanmux";

ChanmuxError stream_closed() { return ChanmuxError(ChanmuxError::StreamClosed{}); }

// A handle's wait that was cancelled: the session itself runs on.
ChanmuxError cancelled() { return ChanmuxError(ChanmuxError::Internal{"operation aborted"}); }

// The session has ended (Closed) or the wait was cancelled.
ChanmuxError from_wait(rt::Error e) { return e == rt::Error::Cancelled ? cancelled() : stream_closed(); }

bool is_abort(const SecretStreamError& e) {
  const auto* io = e.get_if<IoError>();
  return io && io->kind() == driftsock::IoKind::Interrupted;
}

}  // namespace

Channel::Channel(std::string protocol, std::optional<Bytes> id, rt::UnboundedSender<MuxCommand> commands,
                 rt::Semaphore room, OpenReply reply)
    : protocol_(std::move(protocol)),
      id_(std::move(id)),
      commands_(std::move(commands)),
      room_(std::move(room)),
      events_(std::move(reply.events)),
      local_id_(reply.local_id),
      serial_(reply.serial),
      backlog_(std::move(reply.backlog)) {}

Channel::~Channel() {
  // A session waiting for this channel to drain looks again: its events go nowhere now.
  if (backlog_ && backlog_->waiting.exchange(false)) commands_.send(MuxCommand{MuxCommand::Resume{}});
}

void Channel::took(const ChannelEvent& event) {
  const auto* m = event.get_if<ChannelEvent::Message>();
  if (!m || !backlog_) return;
  backlog_->bytes.fetch_sub(m->payload.size() + MESSAGE_OVERHEAD);
  if (backlog_->waiting.exchange(false)) commands_.send(MuxCommand{MuxCommand::Resume{}});
}

namespace {
// A message's share of the session's send room; one larger than the whole room takes all of it.
std::size_t send_cost(const std::vector<std::uint8_t>& payload) {
  return std::min(payload.size() + MESSAGE_OVERHEAD, MAX_PENDING_SEND);
}
}  // namespace

asio::awaitable<std::expected<void, ChanmuxError>> Channel::send(std::uint32_t type, std::vector<std::uint8_t> payload) {
  if (commands_.is_closed()) co_return std::unexpected(stream_closed());
  // The room comes back as the session encodes queued messages, or as it ends and drops them.
  auto room = co_await room_.acquire(send_cost(payload));
  if (!room) co_return std::unexpected(from_wait(room.error()));
  // Room granted as the wait was being cancelled: the message stays out (the room goes back with
  // the permit), since the caller hears "cancelled" and may send it again. The cancellation comes
  // on this coroutine's executor, so nothing can slip in between this check and the queueing.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return std::unexpected(cancelled());
  if (!commands_.send(MuxCommand{MuxCommand::Send{local_id_, serial_, type, std::move(payload), std::move(*room)}})) {
    co_return std::unexpected(stream_closed());
  }
  co_return std::expected<void, ChanmuxError>{};
}

std::expected<bool, ChanmuxError> Channel::try_send(std::uint32_t type, std::vector<std::uint8_t>& payload) {
  if (commands_.is_closed()) return std::unexpected(stream_closed());
  std::optional<rt::SemaphorePermit> room = room_.try_acquire(send_cost(payload));
  if (!room) return false;
  if (!commands_.send(MuxCommand{MuxCommand::Send{local_id_, serial_, type, std::move(payload), std::move(*room)}})) {
    return std::unexpected(stream_closed());
  }
  return true;
}

asio::awaitable<std::optional<ChannelEvent>> Channel::next_event() {
  auto event = co_await events_.recv();
  if (!event) co_return std::nullopt;
  took(*event);
  co_return std::move(*event);
}

asio::awaitable<std::expected<std::optional<Bytes>, ChanmuxError>> Channel::wait_opened() {
  for (;;) {
    auto event = co_await events_.recv();
    if (!event) co_return std::unexpected(from_wait(event.error()));
    took(*event);
    if (auto* opened = event->get_if<ChannelEvent::Opened>()) co_return std::move(opened->handshake);
    if (event->get_if<ChannelEvent::Closed>()) co_return std::unexpected(ChanmuxError(ChanmuxError::ChannelClosed{}));
    DIAG_TRACE(TARGET, "message received before channel fully opened, dropping");
  }
}

void Channel::close() {
  if (close_queued_) return;
  close_queued_ = true;
  commands_.send(MuxCommand{MuxCommand::Close{local_id_, serial_}});
}

asio::awaitable<std::expected<Channel, ChanmuxError>> ChanmuxHandle::open_channel(std::string protocol,
                                                                                  std::optional<Bytes> id,
                                                                                  std::optional<Bytes> handshake) {
  auto [reply_tx, reply_rx] = rt::oneshot<std::expected<OpenReply, ChanmuxError>>();
  if (!commands_.send(MuxCommand{MuxCommand::Open{protocol, id, std::move(handshake), std::move(reply_tx)}})) {
    co_return std::unexpected(stream_closed());
  }
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::unexpected(from_wait(reply.error()));
  if (!*reply) co_return std::unexpected(reply->error());
  co_return Channel(std::move(protocol), std::move(id), commands_, room_, std::move(**reply));
}

bool ChanmuxHandle::cork() { return commands_.send(MuxCommand{MuxCommand::Cork{}}); }
bool ChanmuxHandle::uncork() { return commands_.send(MuxCommand{MuxCommand::Uncork{}}); }

std::pair<ChanmuxHandle, rt::UnboundedReceiver<MuxCommand>> session() {
  auto [tx, rx] = rt::unbounded_channel<MuxCommand>();
  return {ChanmuxHandle(std::move(tx)), std::move(rx)};
}

namespace {

// Frames waiting to be written, shared by the two halves of the loop (which run on one strand).
struct Outgoing {
  OutQueue frames;
  std::size_t bytes = 0;
  bool busy = false;            // a batch is being written
  rt::Notify wake;      // the writer waits here for frames
  rt::Notify progress;  // the reader waits here for the writer to catch up
};

// While more than this waits to be written, the loop takes no new frames or commands.
constexpr std::size_t MAX_BACKLOG = 1 << 20;

// Writes the queued frames, oldest first, in batches; returns on a write failure.
asio::awaitable<void> write_loop(SecretStream& stream, Outgoing& outgoing) {
  std::vector<Bytes> batch;
  for (;;) {
    while (outgoing.frames.empty()) {
      auto woken = co_await outgoing.wake.wait();
      if (!woken) co_return;
    }
    batch.assign(std::make_move_iterator(outgoing.frames.begin()), std::make_move_iterator(outgoing.frames.end()));
    outgoing.frames.clear();
    outgoing.bytes = 0;
    outgoing.busy = true;
    auto sent = co_await stream.send_batch(batch);
    batch.clear();
    outgoing.busy = false;
    outgoing.progress.notify_all();
    if (!sent) {
      // A write cut short because the session ends otherwise is not a failure of its own.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() == asio::cancellation_type::none) {
        DIAG_WARN(TARGET, "chanmux write error", diag::f("err", sent.error().message()));
      }
      co_return;
    }
  }
}

// Takes messages and commands, applies them, and queues what they produce.
asio::awaitable<RunEnd> receive_loop(SecretStream& stream, rt::UnboundedReceiver<MuxCommand>& commands,
                                     Chanmux& mux, Outgoing& outgoing) {
  // Wakes the wait for the next message when a command comes.
  rt::ReadyWake command_wake(co_await asio::this_coro::executor, [&stream] { stream.interrupt_read(); });
  const auto queued = [&](std::size_t before) {
    for (std::size_t i = before; i < outgoing.frames.size(); ++i) outgoing.bytes += outgoing.frames[i].size();
    if (outgoing.frames.size() > before) outgoing.wake.notify_all();
  };
  // What the last commands produced still goes out before the session ends.
  const auto handles_dropped = [&]() -> asio::awaitable<RunEnd> {
    while (!outgoing.frames.empty() || outgoing.busy) {
      auto woken = co_await outgoing.progress.wait();
      if (!woken) co_return RunEnd::Cancelled;
    }
    DIAG_DEBUG(TARGET, "chanmux all handles dropped");
    co_return RunEnd::HandlesDropped;
  };
  // Applies one received frame, or the rest of a batch; the end of the session when it is invalid.
  const auto apply = [&](auto&& step) -> std::optional<RunEnd> {
    const std::size_t before = outgoing.frames.size();
    auto handled = step();
    queued(before);
    if (handled) return std::nullopt;
    DIAG_WARN(TARGET, "chanmux frame error", diag::f("err", handled.error().message()));
    return RunEnd::FrameError;
  };
  const auto take_message = [&](std::span<const std::uint8_t> frame) {
    return apply([&] { return handle_frame(frame, mux, outgoing.frames); });
  };
  // Applies a command and every other one already queued.
  const auto take_commands = [&](MuxCommand first) {
    const std::size_t before = outgoing.frames.size();
    dispatch(std::move(first), mux, outgoing.frames);
    while (auto more = commands.try_recv()) dispatch(std::move(*more), mux, outgoing.frames);
    queued(before);
  };
  // Channels whose handles lag too far behind; while there are any, only commands are taken.
  std::vector<std::uint32_t> lagging;
  const auto still_lagging = [&] {
    for (std::uint32_t index : mux.delivered) {
      if (std::find(lagging.begin(), lagging.end(), index) == lagging.end()) lagging.push_back(index);
    }
    mux.delivered.clear();
    std::erase_if(lagging, [&](std::uint32_t index) {
      const LocalChannel* ch = index < mux.local_channels.size() ? mux.local_channels[index].channel.get() : nullptr;
      if (!ch || ch->closed || ch->events.is_closed()) return true;
      // Ask to be woken first, then look, so that a drain in between is not missed.
      ch->backlog->waiting.store(true);
      if (ch->backlog->bytes.load() <= mux.limits.max_channel_backlog) {
        ch->backlog->waiting.store(false);
        return true;
      }
      return false;
    });
    return !lagging.empty();
  };
  for (;;) {
    while (outgoing.bytes > MAX_BACKLOG) {
      auto woken = co_await outgoing.progress.wait();
      if (!woken) co_return RunEnd::Cancelled;
    }
    if (still_lagging()) {
      auto command = co_await commands.recv();
      if (!command && command.error() == rt::Error::Cancelled) co_return RunEnd::Cancelled;
      if (!command) co_return co_await handles_dropped();
      take_commands(std::move(*command));
      continue;
    }
    // The rest of a batch that stopped at a lagging channel goes before any new frame.
    if (batch_pending(mux)) {
      if (auto end = apply([&] { return resume_batch(mux, outgoing.frames); })) co_return *end;
      continue;
    }

    // A message already received whole, or a command already queued, is taken without waiting.
    if (auto ready = stream.try_recv_view()) {
      if (auto end = take_message(*ready)) co_return *end;
      if (auto command = commands.try_recv()) take_commands(std::move(*command));
      continue;
    }

    // Nothing ready: one wait for the next message, which a command arriving meanwhile ends
    // early (the read loses nothing: a partly received frame stays in the stream).
    if (command_wake.arm(commands)) {
      auto message = co_await stream.recv_view();
      command_wake.disarm(commands);
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return RunEnd::Cancelled;
      if (!message && !is_abort(message.error())) {
        DIAG_WARN(TARGET, "chanmux read error", diag::f("err", message.error().message()));
        co_return RunEnd::ReadError;
      }
      if (message && !*message) {
        DIAG_DEBUG(TARGET, "chanmux stream EOF");
        co_return RunEnd::StreamEof;
      }
      if (message && !(*message)->empty()) {
        if (auto end = take_message(**message)) co_return *end;
      }
    }
    if (auto command = commands.try_recv()) {
      take_commands(std::move(*command));
    } else if (commands.is_closed()) {
      co_return co_await handles_dropped();
    }
  }
}

}  // namespace

asio::awaitable<RunEnd> run(std::shared_ptr<SecretStream> stream, rt::UnboundedReceiver<MuxCommand> commands,
                            Limits limits) {
  Chanmux mux(limits);
  Outgoing outgoing;
  // Writing runs beside receiving, so that two peers that both send a lot never wait on each
  // other with full transports. The write half ends only on a failure.
  auto ended = co_await (receive_loop(*stream, commands, mux, outgoing) || write_loop(*stream, outgoing));
  RunEnd how = ended.index() == 0 ? std::get<0>(ended) : RunEnd::WriteError;
  // Cancelled from outside, either half may finish first; the channels then hear nothing.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) how = RunEnd::Cancelled;
  if (how != RunEnd::Cancelled) close_all_channels(mux);
  co_return how;
}

}  // namespace meshquill_dht::chanmux
