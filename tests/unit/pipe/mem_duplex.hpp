#pragma once
// Two connected in-memory duplex streams, each direction a bounded byte queue: a writer waits
// while the queue is full, a reader while it is empty; shutdown ends one direction, dropping an
// end ends both (its peer's writes then fail with a broken pipe). A cancelled wait takes nothing
// and ends with the cancelled error.

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "dht/duplex.hpp"
#include "rt/watch.hpp"

namespace tw_test {

struct MemQueue {
  explicit MemQueue(std::size_t cap) : capacity(cap) {
    auto [tx, rx] = rt::watch_channel<std::uint64_t>(0);
    changed = std::move(tx);
    watch = std::move(rx);
  }
  void bump() {
    changed.send_modify([](std::uint64_t& v) { ++v; });
  }
  std::size_t capacity;
  std::mutex m;
  std::deque<std::uint8_t> bytes;
  bool ended = false;        // the writer shut down or went away
  bool reader_gone = false;  // the reading end was dropped
  std::uint64_t flushes = 0;
  rt::WatchSender<std::uint64_t> changed;
  rt::WatchReceiver<std::uint64_t> watch;
};

class MemDuplex final : public dht::Duplex {
 public:
  MemDuplex(std::shared_ptr<MemQueue> in, std::shared_ptr<MemQueue> out)
      : in_(std::move(in)), out_(std::move(out)), in_rx_(in_->watch), out_rx_(out_->watch) {}
  ~MemDuplex() override {
    {
      std::lock_guard lk(out_->m);
      out_->ended = true;
    }
    out_->bump();
    {
      std::lock_guard lk(in_->m);
      in_->reader_gone = true;
    }
    in_->bump();
  }

  // Bytes written by this end that its peer has not read yet.
  std::size_t unread() const {
    std::lock_guard lk(out_->m);
    return out_->bytes.size();
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    for (;;) {
      in_rx_.borrow_and_update();
      {
        std::lock_guard lk(in_->m);
        if (!in_->bytes.empty()) {
          const std::size_t n = std::min(buf.size(), in_->bytes.size());
          std::copy_n(in_->bytes.begin(), n, buf.begin());
          in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
          in_->bump();
          co_return n;
        }
        if (in_->ended) co_return 0;
      }
      auto changed = co_await in_rx_.changed();
      if (!changed) co_return std::unexpected(dht::cancelled());
    }
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return 0;
    for (;;) {
      out_rx_.borrow_and_update();
      {
        std::lock_guard lk(out_->m);
        if (out_->reader_gone || out_->ended) co_return std::unexpected(driftsock::IoError(driftsock::IoKind::BrokenPipe));
        const std::size_t room = out_->capacity - std::min(out_->capacity, out_->bytes.size());
        if (room > 0) {
          const std::size_t n = std::min(room, data.size());
          out_->bytes.insert(out_->bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
          out_->bump();
          co_return n;
        }
      }
      auto changed = co_await out_rx_.changed();
      if (!changed) co_return std::unexpected(dht::cancelled());
    }
  }
  asio::awaitable<Result<void>> flush() override {
    std::lock_guard lk(out_->m);
    ++out_->flushes;
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> shutdown() override {
    {
      std::lock_guard lk(out_->m);
      out_->ended = true;
    }
    out_->bump();
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<MemQueue> in_, out_;
  rt::WatchReceiver<std::uint64_t> in_rx_, out_rx_;
};

inline std::pair<std::unique_ptr<MemDuplex>, std::unique_ptr<MemDuplex>> mem_pair(std::size_t cap = 256 * 1024) {
  auto ab = std::make_shared<MemQueue>(cap), ba = std::make_shared<MemQueue>(cap);
  return {std::make_unique<MemDuplex>(ba, ab), std::make_unique<MemDuplex>(ab, ba)};
}

}  // namespace tw_test
