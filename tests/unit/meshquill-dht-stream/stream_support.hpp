#pragma once
// Helpers of the secret stream and Chanmux tests: an in-memory duplex pipe that models a
// transport (bounded buffers, partial writes, cancellable reads that lose nothing, a hook to
// change bytes in flight), raw reads and writes on a transport, and a real Noise handshake.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/noise.hpp"
#include "meshquill-dht/secret_stream/transport.hpp"
#include "support/secret_pair.hpp"

namespace stream_test {

using meshquill_dht::secret_stream::IoError;
using meshquill_dht::secret_stream::IoKind;
using meshquill_dht::secret_stream::IoOutcome;
using meshquill_dht::secret_stream::Transport;
using Bytes = std::vector<std::uint8_t>;

// One direction of the pipe.
struct Lane {
  std::mutex m;
  std::deque<std::uint8_t> data;
  std::size_t capacity;
  std::uint64_t written = 0;   // bytes accepted so far (the offset of the next one)
  bool eof = false;            // the writer shut down or closed
  bool reader_gone = false;    // the reader closed
  // Called under the lock with the stream offset of each accepted piece, which it may change.
  std::function<void(std::uint64_t offset, std::span<std::uint8_t> bytes)> tamper;
  // Called once, outside the lock, when a read next stays parked (nothing to take yet); then
  // cleared. A test uses it to act on a read that certainly waits inside the transport.
  std::function<void()> on_reader_parked;

  struct Waiter {
    std::uint64_t id = 0;
    std::span<std::uint8_t> read_buf;
    std::span<const std::uint8_t> write_buf;
    Transport::Handler handler;
    asio::any_io_executor ex;
  };
  std::optional<Waiter> reader, writer;
  std::uint64_t next_id = 1;

  explicit Lane(std::size_t cap) : capacity(cap) {}
};

inline void complete(asio::any_io_executor ex, Transport::Handler h, IoOutcome r) {
  asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { h(std::move(r)); });
}

// Moves what fits between the parked reader/writer and the buffer. Called with the lock held.
inline void settle(Lane& lane) {
  for (bool progress = true; progress;) {
    progress = false;
    if (lane.writer && lane.reader_gone) {
      complete(lane.writer->ex, std::move(lane.writer->handler), IoOutcome::failed(IoError(IoKind::BrokenPipe)));
      lane.writer.reset();
    }
    if (lane.writer && lane.data.size() < lane.capacity) {
      auto& w = *lane.writer;
      const std::size_t n = std::min(w.write_buf.size(), lane.capacity - lane.data.size());
      std::vector<std::uint8_t> piece(w.write_buf.begin(), w.write_buf.begin() + n);
      if (lane.tamper) lane.tamper(lane.written, piece);
      lane.written += n;
      lane.data.insert(lane.data.end(), piece.begin(), piece.end());
      complete(w.ex, std::move(w.handler), IoOutcome::ok(n));
      lane.writer.reset();
      progress = true;
    }
    if (lane.reader && !lane.data.empty()) {
      auto& r = *lane.reader;
      const std::size_t n = std::min(r.read_buf.size(), lane.data.size());
      std::copy_n(lane.data.begin(), n, r.read_buf.begin());
      lane.data.erase(lane.data.begin(), lane.data.begin() + static_cast<std::ptrdiff_t>(n));
      complete(r.ex, std::move(r.handler), IoOutcome::ok(n));
      lane.reader.reset();
      progress = true;
    } else if (lane.reader && lane.eof) {
      complete(lane.reader->ex, std::move(lane.reader->handler), IoOutcome::eof());
      lane.reader.reset();
    }
  }
}

class PipeEnd final : public Transport {
 public:
  PipeEnd(asio::any_io_executor ex, std::shared_ptr<Lane> in, std::shared_ptr<Lane> out)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override { close(); }

  asio::any_io_executor get_executor() override { return ex_; }

  // Operations complete on the executor their caller gives, as the transport contract asks.
  void async_read_some(std::span<std::uint8_t> buf, asio::cancellation_slot slot, const asio::any_io_executor& ex,
                       Handler h) override {
    std::function<void()> parked;
    {
      std::lock_guard lk(in_->m);
      if (in_->reader_gone) return complete(ex, std::move(h), IoOutcome::aborted());
      const std::uint64_t id = in_->next_id++;
      in_->reader = Lane::Waiter{id, buf, {}, std::move(h), ex};
      abort_on(slot, in_, id, &Lane::reader);
      settle(*in_);
      if (in_->reader) parked = std::exchange(in_->on_reader_parked, nullptr);
    }
    if (parked) parked();
  }

  void async_write_some(std::span<const std::uint8_t> buf, asio::cancellation_slot slot, const asio::any_io_executor& ex,
                        Handler h) override {
    std::lock_guard lk(out_->m);
    if (out_->eof) return complete(ex, std::move(h), IoOutcome::failed(IoError(IoKind::BrokenPipe)));
    const std::uint64_t id = out_->next_id++;
    out_->writer = Lane::Waiter{id, {}, buf, std::move(h), ex};
    abort_on(slot, out_, id, &Lane::writer);
    settle(*out_);
  }

  void async_shutdown(const asio::any_io_executor& ex, Handler h) override {
    {
      std::lock_guard lk(out_->m);
      out_->eof = true;
      settle(*out_);
    }
    complete(ex, std::move(h), IoOutcome::ok(0));
  }

  void close() override {
    {
      std::lock_guard lk(out_->m);
      out_->eof = true;
      if (out_->writer) {
        complete(out_->writer->ex, std::move(out_->writer->handler), IoOutcome::aborted());
        out_->writer.reset();
      }
      settle(*out_);
    }
    std::lock_guard lk(in_->m);
    in_->reader_gone = true;
    if (in_->reader) {
      complete(in_->reader->ex, std::move(in_->reader->handler), IoOutcome::aborted());
      in_->reader.reset();
    }
    settle(*in_);
  }

  Lane& outgoing() { return *out_; }

 private:
  // The parked waiter `id` (the lane's reader or writer) ends as aborted when `slot` is emitted;
  // nothing happens once it has completed.
  static void abort_on(asio::cancellation_slot slot, std::shared_ptr<Lane> lane, std::uint64_t id,
                       std::optional<Lane::Waiter> Lane::*which) {
    if (!slot.is_connected()) return;
    slot.assign([lane = std::move(lane), id, which](asio::cancellation_type) {
      std::lock_guard lk(lane->m);
      auto& waiter = (*lane).*which;
      if (waiter && waiter->id == id) {
        complete(waiter->ex, std::move(waiter->handler), IoOutcome::aborted());
        waiter.reset();
      }
    });
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Lane> in_, out_;
};

struct Pipe {
  std::unique_ptr<PipeEnd> a, b;
  std::shared_ptr<Lane> a_to_b, b_to_a;
};

inline Pipe make_pipe(asio::any_io_executor ex, std::size_t capacity = 64 * 1024) {
  auto ab = std::make_shared<Lane>(capacity);
  auto ba = std::make_shared<Lane>(capacity);
  return Pipe{std::make_unique<PipeEnd>(ex, ba, ab), std::make_unique<PipeEnd>(ex, ab, ba), ab, ba};
}

// Raw transport operations, for tests that play a misbehaving peer.
inline asio::awaitable<IoOutcome> raw_read(Transport& t, std::span<std::uint8_t> buf) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(IoOutcome)>(
      [&t, buf](auto handler) {
        t.async_read_some(buf, {}, t.get_executor(), [handler = std::move(handler)](IoOutcome r) mutable { std::move(handler)(std::move(r)); });
      },
      asio::use_awaitable);
}

inline asio::awaitable<IoOutcome> raw_write_some(Transport& t, std::span<const std::uint8_t> buf) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(IoOutcome)>(
      [&t, buf](auto handler) {
        t.async_write_some(buf, {}, t.get_executor(), [handler = std::move(handler)](IoOutcome r) mutable { std::move(handler)(std::move(r)); });
      },
      asio::use_awaitable);
}

inline asio::awaitable<bool> raw_write(Transport& t, std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    IoOutcome r = co_await raw_write_some(t, buf);
    if (r.status != IoOutcome::Status::Ok || r.bytes == 0) co_return false;
    buf = buf.subspan(r.bytes);
  }
  co_return true;
}

// Exactly n bytes, or fewer when the stream ended first.
inline asio::awaitable<Bytes> raw_read_exact(Transport& t, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    IoOutcome r = co_await raw_read(t, std::span(out).subspan(got));
    if (r.status != IoOutcome::Status::Ok) break;
    got += r.bytes;
  }
  out.resize(got);
  co_return out;
}

inline Bytes frame_of(std::span<const std::uint8_t> body) {
  Bytes f{static_cast<std::uint8_t>(body.size()), static_cast<std::uint8_t>(body.size() >> 8),
          static_cast<std::uint8_t>(body.size() >> 16)};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

using Handshake = tw_test::NoiseKeys;
using tw_test::noise_handshake;

// Deterministic test bytes.
inline Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace stream_test
