#pragma once
// A stream whose flush the test decides: a tunnel's flush waits for the peer's acknowledgement;
// this one holds until it is cancelled, passes at once, or fails at once.

#include <atomic>
#include <memory>

#include "dht/duplex.hpp"
#include "rt/notify.hpp"

namespace tw_test {

struct FlushGate {
  enum class Mode { Hold, Pass, Fail };
  Mode mode = Mode::Hold;
  rt::Notify never;
  std::atomic<int> started{0};
};

class GatedFlush final : public dht::Duplex {
 public:
  GatedFlush(dht::BoxedDuplex inner, std::shared_ptr<FlushGate> gate) : inner_(std::move(inner)), gate_(std::move(gate)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    co_return co_await inner_->read_some(out);
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    co_return co_await inner_->write_some(data);
  }
  asio::awaitable<Result<void>> flush() override {
    ++gate_->started;
    if (gate_->mode == FlushGate::Mode::Fail)
      co_return std::unexpected(driftsock::IoError(driftsock::IoKind::ConnectionReset, "reset"));
    if (gate_->mode == FlushGate::Mode::Pass) co_return Result<void>{};
    (void)co_await gate_->never.wait();
    co_return std::unexpected(dht::cancelled());
  }
  asio::awaitable<Result<void>> shutdown() override { co_return co_await inner_->shutdown(); }

 private:
  dht::BoxedDuplex inner_;
  std::shared_ptr<FlushGate> gate_;
};

}  // namespace tw_test
