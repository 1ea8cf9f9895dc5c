#pragma once
// The byte stream under a secret stream, behind a small interface so that the secret stream is
// compiled once and runs over any transport: a TCP socket, an in-memory pipe, a Drift stream.
//
// Contract of an implementation:
//  - each operation completes exactly once, never from inside the call that started it, on the
//    executor its caller gives;
//  - a read delivers at least one byte, or reports the clean end of the stream (Eof), an error,
//    or Aborted when the given cancellation slot was emitted before any byte was taken; a
//    cancelled read never loses bytes (they stay for the next read);
//  - a write accepts a prefix of the bytes (0 means that nothing can be written any more);
//  - reads and writes may be outstanding at the same time (one of each), started from different
//    threads; the secret stream never starts two operations at once (nor one together with
//    close()), so a transport that is safe for that pattern, as Asio's sockets are, is enough.
//
// make_transport() adapts any Asio AsyncReadStream/AsyncWriteStream: asio::ip::tcp::socket, or
// driftsock's DriftAsyncStream, whose async_flush and async_shutdown it uses.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include "driftsock/error.hpp"

namespace meshquill_dht::secret_stream {

using IoError = driftsock::IoError;
using IoKind = driftsock::IoKind;

struct IoOutcome {
  enum class Status : std::uint8_t { Ok, Eof, Aborted, Error };
  Status status = Status::Ok;
  std::size_t bytes = 0;
  IoError error;  // Status::Error

  static IoOutcome ok(std::size_t n) { return {Status::Ok, n, {}}; }
  static IoOutcome eof() { return {Status::Eof, 0, {}}; }
  static IoOutcome aborted() { return {Status::Aborted, 0, {}}; }
  static IoOutcome failed(IoError e) { return {Status::Error, 0, std::move(e)}; }
};

// The I/O error for an Asio error code: system codes keep their number and kind.
IoError io_error_from(const std::error_code& ec);

class Transport {
 public:
  using Handler = std::move_only_function<void(IoOutcome)>;

  virtual ~Transport() = default;
  virtual asio::any_io_executor get_executor() = 0;
  // `ex` is where the caller runs and where it emits the operation's cancellation: the
  // operation completes there. The secret stream's reads and writes resume their caller's
  // coroutine in the completion, so a completion run elsewhere would move that coroutine off its
  // strand, beside whatever else runs there (a cancellation, or another half of the same task).
  virtual void async_read_some(std::span<std::uint8_t> buf, asio::cancellation_slot slot,
                               const asio::any_io_executor& ex, Handler h) = 0;
  virtual void async_write_some(std::span<const std::uint8_t> buf, asio::cancellation_slot slot,
                                const asio::any_io_executor& ex, Handler h) = 0;
  // Completes once everything written has been delivered, for transports that can tell (a
  // Drift stream waits for the peer's acknowledgement); at once otherwise.
  virtual void async_flush(asio::cancellation_slot slot, const asio::any_io_executor& ex, Handler h) {
    (void)slot;
    asio::post(ex, [h = std::move(h)]() mutable { h(IoOutcome::ok(0)); });
  }
  // Ends this side's sending direction (the peer's reads see the end of the stream).
  virtual void async_shutdown(const asio::any_io_executor& ex, Handler h) = 0;
  // Closes both directions at once; outstanding operations complete soon after.
  virtual void close() = 0;
};

namespace detail {

inline IoOutcome outcome_of(const std::error_code& ec, std::size_t n) {
  if (n > 0) return IoOutcome::ok(n);
  if (!ec) return IoOutcome::ok(0);
  if (ec == asio::error::eof) return IoOutcome::eof();
  if (ec == asio::error::operation_aborted) return IoOutcome::aborted();
  return IoOutcome::failed(io_error_from(ec));
}

template <class Stream>
concept HasAsyncFlush = requires(Stream& s) { s.async_flush([](std::error_code) {}); };
template <class Stream>
concept HasAsyncShutdown = requires(Stream& s) { s.async_shutdown([](std::error_code) {}); };
template <class Stream>
concept HasClose = requires(Stream& s, std::error_code& ec) { s.close(ec); };

template <class Stream>
class AsioTransport final : public Transport {
 public:
  explicit AsioTransport(Stream stream) : stream_(std::move(stream)), ex_(stream_->get_executor()) {}

  asio::any_io_executor get_executor() override { return ex_; }

  // Every operation completes on the caller's executor, the one that also emits its
  // cancellation, so a cancellation never meets the operation on another thread.
  void async_read_some(std::span<std::uint8_t> buf, asio::cancellation_slot slot, const asio::any_io_executor& ex,
                       Handler h) override {
    if (!stream_) return refuse(ex, std::move(h));
    stream_->async_read_some(asio::buffer(buf.data(), buf.size()),
                             asio::bind_cancellation_slot(slot, asio::bind_executor(ex, [h = std::move(h)](std::error_code ec, std::size_t n) mutable {
                               // A zero-byte success of a non-empty read is the end of the stream.
                               h(!ec && n == 0 ? IoOutcome::eof() : outcome_of(ec, n));
                             })));
  }

  void async_write_some(std::span<const std::uint8_t> buf, asio::cancellation_slot slot, const asio::any_io_executor& ex,
                        Handler h) override {
    if (!stream_) return refuse(ex, std::move(h));
    stream_->async_write_some(asio::buffer(buf.data(), buf.size()),
                              asio::bind_cancellation_slot(slot, asio::bind_executor(ex, [h = std::move(h)](std::error_code ec, std::size_t n) mutable {
                                h(outcome_of(ec, n));
                              })));
  }

  void async_flush(asio::cancellation_slot slot, const asio::any_io_executor& ex, Handler h) override {
    if constexpr (HasAsyncFlush<Stream>) {
      if (!stream_) return refuse(ex, std::move(h));
      stream_->async_flush(asio::bind_cancellation_slot(slot, asio::bind_executor(ex, [h = std::move(h)](std::error_code ec) mutable {
        h(outcome_of(ec, 0));
      })));
    } else {
      Transport::async_flush(slot, ex, std::move(h));
    }
  }

  void async_shutdown(const asio::any_io_executor& ex, Handler h) override {
    if (!stream_) return refuse(ex, std::move(h));
    if constexpr (HasAsyncShutdown<Stream>) {
      stream_->async_shutdown(
          asio::bind_executor(ex, [h = std::move(h)](std::error_code ec) mutable { h(outcome_of(ec, 0)); }));
    } else {
      std::error_code ec;
      stream_->shutdown(Stream::shutdown_send, ec);
      asio::post(ex, [h = std::move(h), ec]() mutable { h(outcome_of(ec, 0)); });
    }
  }

  // Sockets close; a stream without close() is closed by dropping it.
  void close() override {
    if (!stream_) return;
    if constexpr (HasClose<Stream>) {
      std::error_code ec;
      stream_->close(ec);
    } else {
      stream_.reset();
    }
  }

  Stream* stream() noexcept { return stream_ ? &*stream_ : nullptr; }

 private:
  static void refuse(const asio::any_io_executor& ex, Handler h) {
    asio::post(ex, [h = std::move(h)]() mutable { h(IoOutcome::failed(IoError(IoKind::NotConnected))); });
  }

  std::optional<Stream> stream_;
  asio::any_io_executor ex_;
};

}  // namespace detail

template <class Stream>
std::unique_ptr<Transport> make_transport(Stream stream) {
  return std::make_unique<detail::AsioTransport<Stream>>(std::move(stream));
}

}  // namespace meshquill_dht::secret_stream
