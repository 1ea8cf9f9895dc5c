#pragma once
// `DriftAsyncStream`: one Drift stream as an ordinary asynchronous byte stream. Reads hand out
// the bytes the processor task delivered in order; writes cut bytes into DATA packets and queue
// them for the processor; flush waits until the peer acknowledged everything written; shutdown
// sends END (half close); dropping the adapter closes the stream, gently while data is still on
// its way. It models Asio's AsyncReadStream and AsyncWriteStream, so `asio::async_read`,
// `asio::async_write` and friends work on it with any completion token:
//
//   auto s = driftsock::native::async_stream::into_async(std::move(drift_stream));
//   co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable);
//   co_await s.async_flush(asio::use_awaitable);      // acknowledged by the peer
//   co_await s.async_shutdown(asio::use_awaitable);   // END sent and acknowledged
//   std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
//
// Errors are codes of `stream_category()` (errors.hpp): a read after the peer's DESTROY fails
// with "Drift stream destroyed by peer" (== std::errc::connection_reset), end of stream is
// asio::error::eof for async_read_some. One task may read while another writes; neither side may
// be used by two tasks at once. Every operation honours per-operation cancellation; cancel (or
// finish) pending operations before dropping the adapter.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/experimental/append.hpp>
#include <asio/post.hpp>

#include "driftsock/native/async_stream/errors.hpp"
#include "driftsock/native/stream/handle.hpp"

namespace driftsock::native::async_stream {

// The outcome of one attempt: done (bytes or an error) or pending (nothing happened yet).
struct Attempt {
  bool pending = false;
  std::size_t n = 0;
  std::error_code ec;
};

// The adapter's record, shared with its pending operations and its close task.
struct Core;

namespace read {
// Takes what is ready now: bytes (0 = end of stream) or an error; pending when nothing is ready.
Attempt poll_read(Core& c, std::span<std::uint8_t> dst);
// Waits until a read can make progress (a delivery or the end of the channel).
// False when the wait was cancelled (nothing taken).
asio::awaitable<bool> readable(std::shared_ptr<Core> c);
}  // namespace read

namespace write {
// Queues what the windows allow now; pending when the stream has no room.
Attempt poll_write(Core& c, std::span<const std::uint8_t> src);
// Parks `wake` until acknowledgements free room; false (nothing parked) when there is room now.
bool park_writer(Core& c, std::move_only_function<void()> wake);
void unpark_writer(Core& c);
// Waits until the peer acknowledged every earlier write; each failure is reported once.
asio::awaitable<std::error_code> flush(std::shared_ptr<Core> c);
// Sends END once (when connected), then flushes; a broken pipe counts as done.
asio::awaitable<std::error_code> shutdown(std::shared_ptr<Core> c);
}  // namespace write

class DriftAsyncStream {
 public:
  using executor_type = asio::any_io_executor;

  DriftAsyncStream(std::shared_ptr<Core> core, executor_type ex) noexcept : core_(std::move(core)), ex_(std::move(ex)) {}
  DriftAsyncStream(DriftAsyncStream&&) noexcept = default;
  DriftAsyncStream& operator=(DriftAsyncStream&& o) noexcept;
  DriftAsyncStream(const DriftAsyncStream&) = delete;
  DriftAsyncStream& operator=(const DriftAsyncStream&) = delete;
  // Dropping the adapter closes the stream (`drop_drift_async_stream`).
  ~DriftAsyncStream();

  executor_type get_executor() const noexcept { return ex_; }
  std::uint32_t local_id() const noexcept;
  // The stream's shared state (for control handles and diagnostics).
  const stream::SharedState& state() const noexcept;
  // Where the stream's socket runs its receive loop and the stream's processor (the adapter's
  // executor while the stream has no socket). A task that reads and writes the stream from a
  // strand of this executor is woken by the processor on the same thread: no hand-off between
  // threads per packet. That thread also serves the socket's other streams and datagrams, so
  // such a task keeps its turns short.
  executor_type socket_executor() const;

  // Reads at least one byte; asio::error::eof at the end of the stream.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buf) { start_read(core_, buf, std::move(handler)); }, token,
        first_buffer(buffers));
  }

  // Queues at least one byte (or fails); completes once the bytes are queued, not acknowledged.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer buf) { start_write(core_, buf, std::move(handler)); }, token,
        first_buffer(buffers));
  }

  // Completes once the peer acknowledged everything written before.
  template <class Token>
  auto async_flush(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) { start_coro(write::flush(core_), ex_, std::move(handler)); }, token);
  }

  // Half close: sends END and completes once it is acknowledged. Later writes fail with
  // "Drift stream shut down"; reading goes on.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) { start_coro(write::shutdown(core_), ex_, std::move(handler)); }, token);
  }

 private:
  template <class Seq>
  static auto first_buffer(const Seq& seq) {
    using Buf = std::conditional_t<asio::is_mutable_buffer_sequence<Seq>::value, asio::mutable_buffer,
                                   asio::const_buffer>;
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
      Buf b(*it);
      if (b.size() != 0) return b;
    }
    return Buf();
  }

  // Runs an operation written as a coroutine and completes the handler with its error code;
  // a cancelled operation completes with operation_aborted.
  template <class Handler>
  static void start_coro(asio::awaitable<std::error_code> op, const executor_type& ex, Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto hex = asio::get_associated_executor(handler, ex);
    asio::co_spawn(hex, std::move(op),
                   asio::bind_cancellation_slot(
                       slot, [hex, h = std::forward<Handler>(handler)](std::exception_ptr e, std::error_code ec) mutable {
                         if (e) ec = asio::error::operation_aborted;
                         asio::post(hex, asio::experimental::append(std::move(h), ec));
                       }));
  }

  template <class Handler>
  static void complete(Handler&& h, const executor_type& ex, std::error_code ec, std::size_t n) {
    auto hex = asio::get_associated_executor(h, ex);
    asio::post(hex, asio::experimental::append(std::forward<Handler>(h), ec, n));
  }
  // The same from a completion that already runs apart from the initiation: on the handler's
  // executor the handler runs at once instead of taking another turn through the scheduler.
  template <class Handler>
  static void finish(Handler&& h, const executor_type& ex, std::error_code ec, std::size_t n) {
    auto hex = asio::get_associated_executor(h, ex);
    asio::dispatch(hex, asio::experimental::append(std::forward<Handler>(h), ec, n));
  }

  template <class Handler>
  static void start_read(const std::shared_ptr<Core>& core, asio::mutable_buffer buf, Handler&& handler);
  template <class Handler>
  static void start_write(const std::shared_ptr<Core>& core, asio::const_buffer buf, Handler&& handler);

  static const executor_type& core_executor(const Core& c) noexcept;

  std::shared_ptr<Core> core_;
  executor_type ex_;
};

// Turns a stream handle into the adapter. The adapter runs its helpers on `ex`, or, when none is
// given, on the runtime of the socket the stream is attached to (a stream attached nowhere falls
// back to the system executor).
DriftAsyncStream into_async(stream::DriftStream&& h, asio::any_io_executor ex = {});

// --- implementation of the templates

template <class Handler>
void DriftAsyncStream::start_read(const std::shared_ptr<Core>& core, asio::mutable_buffer buf, Handler&& handler) {
  const executor_type& ex = core_executor(*core);
  std::span<std::uint8_t> dst(static_cast<std::uint8_t*>(buf.data()), buf.size());
  if (dst.empty()) return complete(std::forward<Handler>(handler), ex, {}, 0);
  Attempt a = read::poll_read(*core, dst);
  if (!a.pending) {
    if (!a.ec && a.n == 0) a.ec = asio::error::eof;
    return complete(std::forward<Handler>(handler), ex, a.ec, a.n);
  }
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto hex = asio::get_associated_executor(handler, ex);
  asio::co_spawn(hex, read::readable(core),
                 asio::bind_cancellation_slot(
                     slot, [core, dst, h = std::forward<Handler>(handler)](std::exception_ptr e, bool ready) mutable {
                       const executor_type& cex = core_executor(*core);
                       if (e || !ready) return finish(std::move(h), cex, asio::error::operation_aborted, 0);
                       // Readable now: the attempt cannot be pending.
                       Attempt again = read::poll_read(*core, dst);
                       if (!again.ec && again.n == 0) again.ec = asio::error::eof;
                       finish(std::move(h), cex, again.ec, again.n);
                     }));
}

namespace detail {

// A write waiting for room: woken by the processor when acknowledgements free room, or
// cancelled; whichever comes first completes the handler.
template <class Handler>
struct WriteWait : std::enable_shared_from_this<WriteWait<Handler>> {
  WriteWait(std::shared_ptr<Core> c, std::span<const std::uint8_t> s, Handler&& h, asio::any_io_executor e)
      : core(std::move(c)), src(s), handler(std::move(h)), ex(std::move(e)) {}

  std::shared_ptr<Core> core;
  std::span<const std::uint8_t> src;
  Handler handler;
  asio::any_io_executor ex;  // where the handler and the retries run
  asio::cancellation_slot slot;
  std::mutex mu;
  bool done = false;

  void attempt() {
    for (;;) {
      std::unique_lock lk(mu);
      if (done) return;
      Attempt a = write::poll_write(*core, src);
      if (!a.pending) {
        done = true;
        if (slot.is_connected()) slot.clear();
        lk.unlock();
        asio::post(ex, asio::experimental::append(std::move(handler), a.ec, a.n));
        return;
      }
      // The parked waker keeps the operation alive until it is woken or unparked.
      if (write::park_writer(*core, [self = this->shared_from_this()] {
            asio::post(self->ex, [self] { self->attempt(); });
          }))
        return;
    }
  }

  void cancel() {
    std::unique_lock lk(mu);
    if (done) return;
    done = true;
    write::unpark_writer(*core);
    lk.unlock();
    asio::post(ex, asio::experimental::append(std::move(handler), std::error_code(asio::error::operation_aborted),
                                              std::size_t{0}));
  }
};

}  // namespace detail

template <class Handler>
void DriftAsyncStream::start_write(const std::shared_ptr<Core>& core, asio::const_buffer buf, Handler&& handler) {
  const executor_type& ex = core_executor(*core);
  std::span<const std::uint8_t> src(static_cast<const std::uint8_t*>(buf.data()), buf.size());
  Attempt a = write::poll_write(*core, src);
  if (!a.pending) return complete(std::forward<Handler>(handler), ex, a.ec, a.n);
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto hex = asio::get_associated_executor(handler, ex);
  using Op = detail::WriteWait<std::decay_t<Handler>>;
  auto op = std::make_shared<Op>(core, src, std::forward<Handler>(handler), hex);
  if (slot.is_connected()) {
    op->slot = slot;
    slot.assign([weak = std::weak_ptr<Op>(op)](asio::cancellation_type_t t) {
      if (t == asio::cancellation_type::none) return;
      if (auto self = weak.lock()) self->cancel();
    });
  }
  op->attempt();
}

}  // namespace driftsock::native::async_stream
