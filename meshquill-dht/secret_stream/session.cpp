#include "meshquill-dht/secret_stream/session.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/secret_stream/frame.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"

namespace meshquill_dht {

namespace fr = secret_stream::frame;
using secret_stream::IoError;
using secret_stream::IoKind;
using secret_stream::IoOutcome;
using secret_stream::SecretStreamTimers;
using Status = IoOutcome::Status;

namespace {

using Strand = asio::strand<asio::any_io_executor>;
constexpr auto use_aw = asio::use_awaitable;

// A pending-output buffer bigger than this is given back once written out.
constexpr std::size_t KEEP_OUTPUT_CAPACITY = 1 << 20;

SecretStreamError aborted_error() { return SecretStreamError(driftsock::errors::aborted()); }

IoError timed_out() { return IoError(IoKind::TimedOut, "Stream timed out"); }

IoError busy(const char* what) { return IoError(IoKind::Other, what); }

bool is_cancelled(const asio::cancellation_state& st) {
  return st.cancelled() != asio::cancellation_type::none;
}

// The executor under any strand wrapping it: the stream gets a strand of its own on the
// transport's context rather than one nested in (and serialised with) its creator's strand.
asio::any_io_executor unwrap_strand(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return unwrap_strand(s->get_inner_executor());
  return ex;
}

}  // namespace

// Every operation runs in its caller's coroutine and completes on the caller's executor, which
// also emits its cancellation; no operation hops to another executor. The two directions are
// owned separately: the reader by `reading` (one read at a time), the write side by `write_lock`
// (writers take turns in arrival order). What both touch (the timers, the transport's calls and
// its close) is guarded by mutexes held only between waits.
struct SecretStream::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::unique_ptr<secret_stream::Transport> t, const HandshakeResult& hs, bool is_initiator,
       secretstream::Push p)
      : transport(std::move(t)),
        strand(asio::make_strand(unwrap_strand(transport->get_executor()))),
        clock(rt::clock_of(transport->get_executor())),
        wake(strand, clock),
        write_wake(strand, clock),
        timers(clock.now()),
        remote_public_key(hs.remote_public_key),
        handshake_hash(hs.handshake_hash),
        initiator(is_initiator),
        push(std::move(p)),
        expected_id(fr::stream_id(hs.handshake_hash, !is_initiator)) {
    std::copy(hs.rx.begin(), hs.rx.end(), rx_key.begin());
  }

  ~Impl() { sodium_memzero(rx_key.data(), rx_key.size()); }

  std::unique_ptr<secret_stream::Transport> transport;
  std::mutex io_mu;  // one transport call (or the close) at a time
  Strand strand;     // background work: a keepalive written while a read waits, the close
  rt::Clock clock;   // the transport's runtime clock
  rt::Timer wake;    // a waiting read is woken at the timers' next deadline
  rt::Timer write_wake;  // a transport write that makes no progress gives up here
  std::atomic<bool> closed{false};

  std::mutex mu;  // guards the timers, keepalive_failure and the waiting read's record below
  SecretStreamTimers timers;
  std::optional<IoError> keepalive_failure;  // reported by the next read

  const std::array<std::uint8_t, 32> remote_public_key;
  const std::array<std::uint8_t, 64> handshake_hash;
  const bool initiator;

  // Write side, owned by the holder of `write_lock`.
  rt::Semaphore write_lock{1};
  secretstream::Push push;
  fr::Buffer out;            // frames to write
  std::size_t out_pos = 0;   // how much of `out` is written
  bool shut_down = false;
  std::optional<SecretStreamError> write_error;
  // The writer's cancellation reaches the transport through these; two, used in turn, so that a
  // completion delivered from inside one's emission never replaces the handler being run.
  std::array<asio::cancellation_signal, 2> write_signals;
  unsigned write_turn = 0;

  // Read side, owned by the one reader.
  std::atomic<bool> reading{false};
  fr::FrameReader reader;
  bool awaiting_id = true;
  fr::StreamId expected_id;
  secretstream::Key rx_key{};
  std::optional<secretstream::Pull> pull;
  std::span<const std::uint8_t> plain;  // decrypted bytes not yet handed out (inside `reader`)
  // Where the reader waiting now wants its bytes: a message that fits is decrypted straight
  // there (its length then in `direct_n`) rather than in place and copied.
  std::span<std::uint8_t> direct;
  std::size_t direct_n = 0;
  bool ended = false;
  // interrupt_read() ended the last wait: take_in() reported "nothing more" rather than an error
  // (whose text would cost an allocation per wake-up); the read that sees it decides.
  bool interrupted = false;
  std::optional<SecretStreamError> read_error;
  std::array<asio::cancellation_signal, 2> read_signals;

  // The waiting read and its wake-up (under `mu`). The wake-up timer stays armed across reads and
  // fires at most once per deadline, instead of being raced against every transport read.
  asio::any_io_executor read_ex;  // where the waiting read runs
  std::uint64_t read_gen = 0;     // counts transport reads
  unsigned read_turn = 0;         // the signal of the waiting read
  bool read_waiting = false;
  bool read_woken = false;        // its cancellation came from the timers or interrupt_read()
  // interrupt_read() was called during the current read operation: its transport reads end (or
  // do not start) until the operation returns.
  bool read_interrupted = false;
  bool wake_armed = false;
  rt::TimePoint wake_at{};
  asio::any_io_executor wake_ex;
  std::uint64_t wake_gen = 0;

  std::atomic<std::uint64_t> keepalives_sent{0};
  std::atomic<std::uint64_t> keepalives_received{0};
  std::atomic<std::size_t> read_buffer_bytes{0};

  // --- transport operations, completing on the caller's executor ---

  // The caller's cancellation goes to `signal`, whose slot the transport operation gets.
  template <class Handler>
  static asio::cancellation_slot forward_cancellation(Handler& handler, asio::cancellation_signal& signal) {
    auto caller = asio::get_associated_cancellation_slot(handler);
    if (caller.is_connected()) caller.assign([&signal](asio::cancellation_type type) { signal.emit(type); });
    return signal.slot();
  }

  template <class Handler>
  static secret_stream::Transport::Handler completion(Handler handler) {
    return [handler = std::move(handler)](IoOutcome r) mutable { std::move(handler)(std::move(r)); };
  }

  template <class Token>
  auto transport_read(std::span<std::uint8_t> buf, Token&& token) {
    return asio::async_initiate<Token, void(IoOutcome)>(
        [this](auto handler, std::span<std::uint8_t> buf) {
          auto ex = asio::get_associated_executor(handler, strand);
          std::lock_guard io(io_mu);
          unsigned turn;
          {
            std::lock_guard lk(mu);
            if (read_interrupted) {
              asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(IoOutcome::aborted()); });
              return;
            }
            turn = read_turn = (read_turn + 1) % 2;
            ++read_gen;
            read_waiting = true;
            read_woken = false;
            read_ex = ex;
          }
          auto slot = forward_cancellation(handler, read_signals[turn]);
          transport->async_read_some(buf, slot, ex, completion(std::move(handler)));
        },
        token, buf);
  }

  template <class Token>
  auto transport_write(std::span<const std::uint8_t> buf, Token&& token) {
    return asio::async_initiate<Token, void(IoOutcome)>(
        [this](auto handler, std::span<const std::uint8_t> buf) {
          auto ex = asio::get_associated_executor(handler, strand);
          auto slot = forward_cancellation(handler, write_signals[write_turn = (write_turn + 1) % 2]);
          std::lock_guard io(io_mu);
          transport->async_write_some(buf, slot, ex, completion(std::move(handler)));
        },
        token, buf);
  }

  template <class Token>
  auto transport_flush(Token&& token) {
    return asio::async_initiate<Token, void(IoOutcome)>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler, strand);
          auto slot = forward_cancellation(handler, write_signals[write_turn = (write_turn + 1) % 2]);
          std::lock_guard io(io_mu);
          transport->async_flush(slot, ex, completion(std::move(handler)));
        },
        token);
  }

  template <class Token>
  auto transport_shutdown(Token&& token) {
    return asio::async_initiate<Token, void(IoOutcome)>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler, strand);
          std::lock_guard io(io_mu);
          transport->async_shutdown(ex, completion(std::move(handler)));
        },
        token);
  }

  void close() {
    if (closed.exchange(true)) return;
    std::lock_guard io(io_mu);
    transport->close();
  }

  // --- waking a waiting read ---

  // Makes sure the waiting read is woken by `deadline`. Runs on the reader's executor `ex`.
  void arm_wake(const asio::any_io_executor& ex, rt::TimePoint deadline) {
    std::uint64_t gen;
    {
      std::lock_guard lk(mu);
      if (wake_armed && wake_at <= deadline && wake_ex == ex) return;
      wake_armed = true;
      wake_at = deadline;
      wake_ex = ex;
      gen = ++wake_gen;
    }
    wake.expires_at(deadline);  // an earlier wait ends now and is recognised as stale
    wake.async_wait(asio::bind_executor(ex, [weak = weak_from_this(), gen](std::error_code ec) {
      if (auto self = weak.lock()) self->on_wake(gen, ec);
    }));
  }

  void on_wake(std::uint64_t gen, std::error_code ec) {
    std::optional<unsigned> fire;
    {
      std::lock_guard lk(mu);
      if (gen != wake_gen) return;
      wake_armed = false;
      if (ec || !read_waiting) return;
      read_woken = true;
      fire = read_turn;
    }
    read_signals[*fire].emit(asio::cancellation_type::terminal);
  }

  // Has the waiting read look at the timers again (they changed). Runs on the reader's executor.
  void nudge(std::uint64_t gen) {
    std::optional<unsigned> fire;
    {
      std::lock_guard lk(mu);
      if (!read_waiting || read_gen != gen) return;
      read_woken = true;
      fire = read_turn;
    }
    read_signals[*fire].emit(asio::cancellation_type::terminal);
  }

  void interrupt_read() {
    std::optional<unsigned> fire;
    {
      std::lock_guard lk(mu);
      if (!reading) return;
      read_interrupted = true;
      if (!read_waiting) return;
      read_woken = true;
      fire = read_turn;
    }
    read_signals[*fire].emit(asio::cancellation_type::terminal);
  }

  void set_timer(Slot slot, duration d) {
    std::lock_guard lk(mu);
    timers.set_timer(slot, d, clock.now());
    if (!read_waiting) return;
    asio::post(read_ex, [weak = weak_from_this(), gen = read_gen] {
      if (auto self = weak.lock()) self->nudge(gen);
    });
  }

  // --- write side ---

  std::optional<SecretStreamError> write_refusal() {
    if (write_error) return write_error;
    if (closed || shut_down) return SecretStreamError(IoError(IoKind::BrokenPipe, "secret stream shut down"));
    std::lock_guard lk(mu);
    if (timers.timed_out(clock.now())) return SecretStreamError(timed_out());
    return std::nullopt;
  }

  // One transport write. With an idle time-out set, a write that makes no progress for that long
  // fails as timed out: a peer that stopped reading must not hold the stream forever, and the
  // read side, which watches the time-out otherwise, may not be reading meanwhile.
  asio::awaitable<IoOutcome> write_watched(std::span<const std::uint8_t> buf) {
    std::optional<SecretStreamTimers::duration> idle;
    {
      std::lock_guard lk(mu);
      idle = timers.interval(SecretStreamTimers::Slot::Idle);
    }
    if (!idle) {
      IoOutcome r = co_await transport_write(buf, use_aw);
      co_return r;
    }
    write_wake.expires_at(clock.now() + *idle);
    auto [order, r, ec] = co_await asio::experimental::make_parallel_group(
                              transport_write(buf, asio::experimental::deferred),
                              write_wake.async_wait(asio::experimental::deferred))
                              .async_wait(asio::experimental::wait_for_one(), use_aw);
    (void)order;
    if (r.status == Status::Aborted && !ec) co_return IoOutcome::failed(timed_out());
    co_return r;
  }

  // Writes out everything pending. A failure other than cancellation sticks.
  asio::awaitable<Result<void>> drain_out() {
    while (out_pos < out.size()) {
      IoOutcome r = co_await write_watched(std::span<const std::uint8_t>(out.data() + out_pos, out.size() - out_pos));
      if (r.status == Status::Aborted) co_return std::unexpected(aborted_error());
      if (r.status == Status::Error) {
        write_error = SecretStreamError(std::move(r.error));
        co_return std::unexpected(*write_error);
      }
      if (r.bytes == 0) {
        write_error = SecretStreamError(IoError(IoKind::WriteZero));
        co_return std::unexpected(*write_error);
      }
      out_pos += r.bytes;
      const auto state = co_await asio::this_coro::cancellation_state;
      if (is_cancelled(state) && out_pos < out.size()) co_return std::unexpected(aborted_error());
    }
    out_pos = 0;
    if (out.capacity() > KEEP_OUTPUT_CAPACITY) {
      out.release();
    } else {
      out.clear();
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> transport_flush_result() {
    // A cancellation that came before the flush starts would never reach it: the flush would
    // wait on for the peer, holding the write side.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (is_cancelled(state)) co_return std::unexpected(aborted_error());
    IoOutcome r = co_await transport_flush(use_aw);
    if (r.status == Status::Aborted) co_return std::unexpected(aborted_error());
    if (r.status == Status::Error) {
      write_error = SecretStreamError(std::move(r.error));
      co_return std::unexpected(*write_error);
    }
    co_return Result<void>{};
  }

  // The write side, in arrival order; a cancelled wait takes nothing.
  asio::awaitable<Result<rt::SemaphorePermit>> acquire_write() {
    auto permit = co_await write_lock.acquire();
    if (!permit) co_return std::unexpected(aborted_error());
    co_return std::move(*permit);
  }

  // What a write did before it ended: whether its bytes were encrypted (they then belong to the
  // stream) and whether the write side broke for good.
  struct WriteProgress {
    bool taken = false;
    bool broken = false;
  };

  // The common path of every write: wait for the write side, finish what an earlier call left,
  // append the frames that `fill` produces, write them all, optionally flush.
  template <class Fill>
  asio::awaitable<Result<void>> write_frames(Fill fill, bool flush, WriteProgress& progress) {
    if (closed) co_return std::unexpected(*write_refusal());
    auto permit = co_await acquire_write();
    if (!permit) co_return std::unexpected(permit.error());
    auto r = co_await write_frames_held(fill, flush, progress);
    progress.broken = write_error.has_value();
    co_return r;
  }

  template <class Fill>
  asio::awaitable<Result<void>> write_frames_held(Fill& fill, bool flush, WriteProgress& progress) {
    if (auto refused = write_refusal()) co_return std::unexpected(*refused);
    auto earlier = co_await drain_out();
    if (!earlier) co_return earlier;
    fill();
    progress.taken = true;
    {
      std::lock_guard lk(mu);
      timers.on_write(clock.now());
    }
    auto written = co_await drain_out();
    if (!written || !flush) co_return written;
    auto flushed = co_await transport_flush_result();
    co_return flushed;
  }

  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    if (data.empty()) co_return std::size_t{0};
    const std::size_t take = std::min(data.size(), fr::MAX_PLAINTEXT);
    WriteProgress progress;
    auto r = co_await write_frames([&] { fr::append_encrypted_frame(out, push, data.first(take)); }, false, progress);
    // Once encrypted, the bytes belong to the stream: a cancelled write still took them, and
    // the rest of their frame goes out before anything written later.
    if (!r && !(progress.taken && !progress.broken)) co_return std::unexpected(r.error());
    co_return take;
  }

  asio::awaitable<Result<void>> send(std::span<const std::uint8_t> message) {
    // Refused before the cipher state moves, so that later messages still decrypt.
    if (message.size() > fr::MAX_PLAINTEXT) {
      co_return std::unexpected(SecretStreamError(SecretStreamError::MessageTooLarge{message.size() + secretstream::ABYTES}));
    }
    WriteProgress progress;
    co_return co_await write_frames([&] { fr::append_encrypted_frame(out, push, message); }, true, progress);
  }

  asio::awaitable<Result<void>> send_batch(std::span<const std::vector<std::uint8_t>> messages) {
    for (const auto& m : messages) {
      if (m.size() > fr::MAX_PLAINTEXT) {
        co_return std::unexpected(SecretStreamError(SecretStreamError::MessageTooLarge{m.size() + secretstream::ABYTES}));
      }
    }
    WriteProgress progress;
    co_return co_await write_frames(
        [&] {
          for (const auto& m : messages) fr::append_encrypted_frame(out, push, m);
        },
        true, progress);
  }

  asio::awaitable<Result<void>> send_keepalive() {
    WriteProgress progress;
    auto r = co_await write_frames([&] { fr::append_encrypted_frame(out, push, {}); }, false, progress);
    if (progress.taken) keepalives_sent.fetch_add(1, std::memory_order_relaxed);
    co_return r;
  }

  asio::awaitable<Result<void>> flush() {
    auto permit = co_await acquire_write();
    if (!permit) co_return std::unexpected(permit.error());
    if (write_error) co_return std::unexpected(*write_error);
    auto r = co_await drain_out();
    if (!r) co_return r;
    co_return co_await transport_flush_result();
  }

  asio::awaitable<Result<void>> shutdown() {
    if (closed) co_return Result<void>{};
    auto permit = co_await acquire_write();
    if (!permit) co_return std::unexpected(permit.error());
    if (write_error) co_return std::unexpected(*write_error);
    if (shut_down || closed) co_return Result<void>{};
    auto r = co_await drain_out();
    if (!r) co_return r;
    shut_down = true;
    IoOutcome s = co_await transport_shutdown(use_aw);
    if (s.status == Status::Error) co_return std::unexpected(SecretStreamError(std::move(s.error)));
    co_return Result<void>{};
  }

  // A keepalive that a waiting read sends. It is skipped while a write is under way (that write
  // is traffic enough) and is not waited for, so a reader never stalls behind a full transport.
  void start_keepalive() {
    auto permit = write_lock.try_acquire();
    if (!permit || shut_down || closed || write_error) return;
    fr::append_encrypted_frame(out, push, {});
    keepalives_sent.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(
        strand,
        [self = shared_from_this(), permit = std::move(*permit)]() -> asio::awaitable<void> {
          auto r = co_await self->drain_out();
          if (!r && self->write_error) {
            if (auto* io = self->write_error->get_if<IoError>()) {
              std::lock_guard lk(self->mu);
              self->keepalive_failure = *io;
            }
          }
        },
        asio::detached);
  }

  // --- read side ---

  // Reads transport bytes into buf, sending keepalives and watching the idle time-out while it
  // waits.
  asio::awaitable<IoOutcome> fill(std::span<std::uint8_t> buf) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
      bool keepalive = false;
      std::optional<rt::TimePoint> deadline;
      {
        std::lock_guard lk(mu);
        if (keepalive_failure) {
          IoError e = std::move(*keepalive_failure);
          keepalive_failure.reset();
          co_return IoOutcome::failed(std::move(e));
        }
        if (closed) co_return IoOutcome::aborted();
        switch (timers.poll(clock.now())) {
          case SecretStreamTimers::Poll::TimedOut:
            co_return IoOutcome::failed(timed_out());
          case SecretStreamTimers::Poll::SendKeepalive:
            keepalive = true;
            break;
          case SecretStreamTimers::Poll::Nothing:
            break;
        }
        deadline = timers.next_deadline();
      }
      if (keepalive) start_keepalive();
      if (deadline) arm_wake(ex, *deadline);
      IoOutcome r = co_await transport_read(buf, use_aw);
      bool woken = false;
      bool by_call = false;
      {
        std::lock_guard lk(mu);
        read_waiting = false;
        woken = std::exchange(read_woken, false);
        by_call = read_interrupted;
      }
      if (r.status == Status::Aborted && by_call) interrupted = true;
      if (r.status != Status::Aborted || !woken || by_call) co_return r;
      const auto state = co_await asio::this_coro::cancellation_state;
      if (is_cancelled(state)) co_return IoOutcome::aborted();
      // Woken by the timers: look at them again.
    }
  }

  // Checks a frame's length as soon as it is known, before its body is collected.
  std::optional<SecretStreamError> check_length(std::size_t length) const {
    if (awaiting_id) {
      if (length != fr::ID_MESSAGE_BYTES) return SecretStreamError(SecretStreamError::InvalidIdHeader{fr::ID_MESSAGE_BYTES, length});
    } else if (length < secretstream::ABYTES) {
      return SecretStreamError(SecretstreamError(SecretstreamError::CiphertextTooShort{}));
    }
    return std::nullopt;
  }

  // One complete frame: true when it left a non-empty plaintext in `plain`.
  Result<bool> on_frame(std::span<std::uint8_t> body) {
    if (auto bad = check_length(body.size())) return std::unexpected(*bad);
    if (awaiting_id) {
      if (sodium_memcmp(body.data(), expected_id.data(), expected_id.size()) != 0) {
        return std::unexpected(SecretStreamError(SecretStreamError::StreamIdMismatch{}));
      }
      secretstream::Header header;
      std::memcpy(header.data(), body.data() + fr::STREAM_ID_BYTES, header.size());
      pull.emplace(rx_key, header);
      sodium_memzero(rx_key.data(), rx_key.size());
      awaiting_id = false;
      return false;
    }
    const std::size_t len = body.size() - secretstream::ABYTES;
    const bool to_reader = len > 0 && direct.size() >= len;
    auto text = to_reader ? direct.first(len) : body.subspan(1, len);
    if (!pull->pull(body, text)) {
      return std::unexpected(SecretStreamError(SecretstreamError(SecretstreamError::DecryptionFailed{})));
    }
    if (text.empty()) {
      keepalives_received.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (to_reader) {
      direct = {};
      direct_n = len;
    } else {
      plain = text;
    }
    return true;
  }

  Result<bool> fail_read(SecretStreamError e) {
    read_error = e;
    // Nothing more is read: a frame buffer grown up to 16 MiB by the peer goes now, not with the
    // stream.
    plain = {};
    reader.release();
    read_buffer_bytes.store(0, std::memory_order_relaxed);
    return std::unexpected(std::move(e));
  }

  // Makes the next non-empty message available in `plain`; false at the clean end.
  asio::awaitable<Result<bool>> next_message() {
    for (;;) {
      if (read_error) co_return std::unexpected(*read_error);
      if (ended) co_return false;
      while (auto body = reader.next_frame()) {
        auto r = on_frame(*body);
        if (!r) co_return fail_read(r.error());
        if (*r) co_return true;
      }
      if (auto length = reader.pending_length()) {
        if (auto bad = check_length(*length)) co_return fail_read(*bad);
      }
      auto more = co_await take_in();
      if (!more || !*more) co_return more;
    }
  }

  // Takes transport bytes into the frame reader: true when some came, false at the clean end or
  // when interrupt_read() ended the wait (then `interrupted`, see interrupted_read()).
  // With `raw`, frames are read as they come: the peer's id message is nothing special.
  asio::awaitable<Result<bool>> take_in(bool raw = false) {
    // A cancellation that came while bytes were being taken in stops here, before waiting
    // again; what arrived stays buffered.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (is_cancelled(state)) co_return std::unexpected(aborted_error());
    const std::span<std::uint8_t> space = reader.prepare();
    read_buffer_bytes.store(reader.capacity(), std::memory_order_relaxed);
    IoOutcome got = co_await fill(space);
    switch (got.status) {
      case Status::Ok: {
        reader.commit(got.bytes);
        // Only a whole frame, or real progress on one, holds off the idle time-out: a trickle
        // into a large frame does not.
        std::lock_guard lk(mu);
        if (reader.has_frame()) {
          timers.on_receive(clock.now());
        } else {
          timers.on_partial(clock.now(), got.bytes);
        }
        co_return true;
      }
      case Status::Eof:
        if (awaiting_id && !raw) co_return fail_read(SecretStreamError(SecretStreamError::UnexpectedEof{}));
        if (reader.partial_bytes() > 0) co_return fail_read(SecretStreamError(IoError(IoKind::UnexpectedEof)));
        ended = true;
        co_return false;
      case Status::Aborted:
        if (interrupted) co_return false;
        co_return std::unexpected(aborted_error());
      case Status::Error:
        if (awaiting_id && !raw && got.error.kind() == IoKind::UnexpectedEof) {
          co_return fail_read(SecretStreamError(SecretStreamError::UnexpectedEof{}));
        }
        co_return fail_read(SecretStreamError(std::move(got.error)));
    }
    co_return false;
  }

  // Claims the read side for one read; a second read meanwhile is refused.
  struct ReadClaim {
    Impl* self = nullptr;
    explicit ReadClaim(Impl& impl) : self(impl.reading.exchange(true) ? nullptr : &impl) {}
    ReadClaim(const ReadClaim&) = delete;
    ReadClaim& operator=(const ReadClaim&) = delete;
    ~ReadClaim() {
      if (!self) return;
      // An interruption ends this operation only: the next read starts afresh.
      self->interrupted = false;
      {
        std::lock_guard lk(self->mu);
        self->read_interrupted = false;
      }
      self->reading.store(false);
    }
    explicit operator bool() const { return self != nullptr; }
  };

  // After take_in() or next_message() said "nothing more": whether that was interrupt_read()
  // rather than the end of the stream.
  bool interrupted_read() { return std::exchange(interrupted, false); }

  static SecretStreamError read_busy() { return SecretStreamError(busy("secret stream read already in progress")); }

  // The next whole frame as it came (length prefix taken off, nothing decrypted or checked);
  // nothing at the clean end between two frames.
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> read_frame() {
    ReadClaim claim(*this);
    if (!claim) co_return std::unexpected(read_busy());
    for (;;) {
      if (read_error) co_return std::unexpected(*read_error);
      if (ended) co_return std::optional<std::vector<std::uint8_t>>();
      if (auto body = reader.next_frame()) co_return std::vector<std::uint8_t>(body->begin(), body->end());
      auto more = co_await take_in(true);
      if (!more) co_return std::unexpected(more.error());
      if (!*more && interrupted_read()) co_return std::unexpected(aborted_error());
    }
  }

  // Takes frames in until the peer's id message has been checked, and no further frame.
  asio::awaitable<Result<void>> wait_remote_id() {
    ReadClaim claim(*this);
    if (!claim) co_return std::unexpected(read_busy());
    Result<void> r;
    for (;;) {
      if (read_error) {
        r = std::unexpected(*read_error);
        break;
      }
      if (!awaiting_id) break;
      if (auto body = reader.next_frame()) {
        if (auto checked = on_frame(*body); !checked) r = std::unexpected(fail_read(checked.error()).error());
        continue;
      }
      if (auto length = reader.pending_length()) {
        if (auto bad = check_length(*length)) {
          r = std::unexpected(fail_read(*bad).error());
          break;
        }
      }
      auto more = co_await take_in();
      if (!more) {
        r = std::unexpected(more.error());
        break;
      }
      if (!*more) {
        r = std::unexpected(interrupted_read() ? aborted_error() : SecretStreamError(SecretStreamError::UnexpectedEof{}));
        break;
      }
    }
    co_return r;
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> dst) {
    ReadClaim claim(*this);
    if (!claim) co_return std::unexpected(read_busy());
    if (dst.empty()) co_return std::size_t{0};
    if (plain.empty()) {
      direct = dst;
      auto more = co_await next_message();
      direct = {};
      if (!more) co_return std::unexpected(more.error());
      if (!*more && interrupted_read()) co_return std::unexpected(aborted_error());
      if (!*more) co_return std::size_t{0};
    }
    // Hand out what is decrypted, then whatever further frames are already complete in the
    // buffer, without waiting for more; a failure among those shows at the next read.
    std::size_t n = std::exchange(direct_n, 0);
    for (;;) {
      const std::size_t take = std::min(dst.size() - n, plain.size());
      if (take > 0) std::memcpy(dst.data() + n, plain.data(), take);
      plain = plain.subspan(take);
      n += take;
      if (n == dst.size() || !plain.empty()) break;
      direct = dst.subspan(n);
      const bool more_frames = next_buffered();
      direct = {};
      n += std::exchange(direct_n, 0);
      if (!more_frames) break;
    }
    co_return n;
  }

  // Decrypts the next frame already in the buffer into `plain`; false when none is complete (or
  // it failed, which then sticks).
  bool next_buffered() {
    if (read_error || awaiting_id) return false;
    while (auto body = reader.next_frame()) {
      auto r = on_frame(*body);
      if (!r) {
        fail_read(r.error());
        return false;
      }
      if (*r) return true;
    }
    return false;
  }

  asio::awaitable<Result<std::optional<std::span<const std::uint8_t>>>> recv_view() {
    ReadClaim claim(*this);
    if (!claim) co_return std::unexpected(read_busy());
    if (plain.empty()) {
      auto more = co_await next_message();
      if (!more) co_return std::unexpected(more.error());
      // Interrupted: an empty view, which no message ever is.
      if (!*more && interrupted_read()) co_return std::optional<std::span<const std::uint8_t>>(std::in_place);
      if (!*more) co_return std::optional<std::span<const std::uint8_t>>();
    }
    co_return std::optional<std::span<const std::uint8_t>>(std::exchange(plain, {}));
  }

  std::optional<std::span<const std::uint8_t>> try_recv_view() {
    ReadClaim claim(*this);
    if (!claim) return std::nullopt;
    if (plain.empty() && !next_buffered()) return std::nullopt;
    return std::exchange(plain, {});
  }

  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> recv() {
    ReadClaim claim(*this);
    if (!claim) co_return std::unexpected(read_busy());
    if (plain.empty()) {
      auto more = co_await next_message();
      if (!more) co_return std::unexpected(more.error());
      if (!*more && interrupted_read()) co_return std::unexpected(aborted_error());
      if (!*more) co_return std::optional<std::vector<std::uint8_t>>();
    }
    std::vector<std::uint8_t> message(plain.begin(), plain.end());
    plain = {};
    co_return std::optional<std::vector<std::uint8_t>>(std::move(message));
  }
};

SecretStream::SecretStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecretStream::SecretStream(SecretStream&&) noexcept = default;

SecretStream& SecretStream::operator=(SecretStream&& other) noexcept {
  if (this != &other) {
    SecretStream old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

SecretStream::~SecretStream() {
  if (!impl_) return;
  auto strand = impl_->strand;
  asio::post(strand, [impl = std::move(impl_)] { impl->close(); });
}

asio::awaitable<SecretStream::Result<SecretStream>> SecretStream::establish(
    std::unique_ptr<secret_stream::Transport> transport, const HandshakeResult& handshake_in, bool is_initiator,
    rt::Random& random) {
  const HandshakeResult handshake = handshake_in;  // the caller's value may not outlive the first wait
  secretstream::Header header;
  random.fill(header);
  secretstream::Key tx;
  std::copy(handshake.tx.begin(), handshake.tx.end(), tx.begin());
  auto push = secretstream::Push::with_header(tx, header);
  sodium_memzero(tx.data(), tx.size());
  auto impl = std::make_shared<Impl>(std::move(transport), handshake, is_initiator, std::move(push));

  std::array<std::uint8_t, fr::ID_MESSAGE_BYTES> id_message;
  const auto own_id = fr::stream_id(handshake.handshake_hash, is_initiator);
  std::copy(own_id.begin(), own_id.end(), id_message.begin());
  std::copy(header.begin(), header.end(), id_message.begin() + fr::STREAM_ID_BYTES);
  fr::append_frame(impl->out, id_message);
  impl->timers.on_write(impl->clock.now());

  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto written = co_await impl->drain_out();
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (!written) co_return std::unexpected(written.error());
  DIAG_DEBUG("meshquill_dht::secret_stream::session", "secret stream established (from session)",
             diag::f("is_initiator", is_initiator));
  co_return SecretStream(std::move(impl));
}

namespace {

// Runs one operation of the stream in the caller's coroutine; the caller's reference keeps the
// state alive. The operation reports cancellation as a value, never by throwing.
template <class T, class... P, class... A>
asio::awaitable<T> call(std::shared_ptr<SecretStream::Impl> impl, asio::awaitable<T> (SecretStream::Impl::*op)(P...),
                        A... args) {
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  T r = co_await ((*impl).*op)(std::move(args)...);
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return r;
}

}  // namespace

asio::awaitable<SecretStream::Result<std::size_t>> SecretStream::read_some(std::span<std::uint8_t> out) {
  return call(impl_, &Impl::read_some, out);
}

asio::awaitable<SecretStream::Result<std::optional<std::vector<std::uint8_t>>>> SecretStream::recv() {
  return call(impl_, &Impl::recv);
}

asio::awaitable<SecretStream::Result<std::optional<std::span<const std::uint8_t>>>> SecretStream::recv_view() {
  return call(impl_, &Impl::recv_view);
}

std::optional<std::span<const std::uint8_t>> SecretStream::try_recv_view() { return impl_->try_recv_view(); }

void SecretStream::interrupt_read() { impl_->interrupt_read(); }

asio::awaitable<SecretStream::Result<void>> SecretStream::wait_remote_id() {
  return call(impl_, &Impl::wait_remote_id);
}

asio::awaitable<SecretStream::Result<std::optional<std::vector<std::uint8_t>>>> SecretStream::read_frame() {
  return call(impl_, &Impl::read_frame);
}

asio::awaitable<SecretStream::Result<std::size_t>> SecretStream::write_some(std::span<const std::uint8_t> data) {
  return call(impl_, &Impl::write_some, data);
}

asio::awaitable<SecretStream::Result<void>> SecretStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await write_some(data);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  co_return Result<void>{};
}

asio::awaitable<SecretStream::Result<void>> SecretStream::send(std::span<const std::uint8_t> message) {
  return call(impl_, &Impl::send, message);
}

asio::awaitable<SecretStream::Result<void>> SecretStream::send_batch(std::span<const std::vector<std::uint8_t>> messages) {
  return call(impl_, &Impl::send_batch, messages);
}

asio::awaitable<SecretStream::Result<void>> SecretStream::flush() { return call(impl_, &Impl::flush); }

asio::awaitable<SecretStream::Result<void>> SecretStream::send_keepalive() {
  return call(impl_, &Impl::send_keepalive);
}

asio::awaitable<SecretStream::Result<void>> SecretStream::shutdown() { return call(impl_, &Impl::shutdown); }

void SecretStream::set_timer(Slot slot, duration d) {
  // Takes effect at once, before any operation the caller starts after it; a waiting read looks
  // at the timers again.
  impl_->set_timer(slot, d);
}

const std::array<std::uint8_t, 32>& SecretStream::remote_public_key() const noexcept { return impl_->remote_public_key; }
const std::array<std::uint8_t, 64>& SecretStream::handshake_hash() const noexcept { return impl_->handshake_hash; }
bool SecretStream::is_initiator() const noexcept { return impl_->initiator; }

SecretStream::Stats SecretStream::stats() const noexcept {
  return Stats{impl_->keepalives_sent.load(std::memory_order_relaxed),
               impl_->keepalives_received.load(std::memory_order_relaxed),
               impl_->read_buffer_bytes.load(std::memory_order_relaxed)};
}

asio::any_io_executor SecretStream::get_executor() const { return impl_->strand; }

secret_stream::Transport* SecretStream::transport() const noexcept { return impl_ ? impl_->transport.get() : nullptr; }

namespace secret_stream::io {

IoError to_io_error(const SecretStreamError& error) {
  if (error.is<SecretStreamError::UnexpectedEof>()) return IoError(IoKind::UnexpectedEof, error.message());
  if (const auto* io = error.get_if<IoError>()) return *io;
  return error.to_io_error(IoKind::InvalidData);
}

}  // namespace secret_stream::io

}  // namespace meshquill_dht
