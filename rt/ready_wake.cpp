#include "rt/ready_wake.hpp"

#include <utility>

namespace rt {

// Counted: one reference for the owner, one for each linking whose wake-up has not run yet (a
// woken node's resumption may still be queued on its executor when its owner goes).
struct ReadyWake::Node final : detail::WaitNode {
  Node(asio::any_io_executor e, std::move_only_function<void()> f) : ex(std::move(e)), on_ready(std::move(f)) {}

  asio::any_io_executor ex;
  std::move_only_function<void()> on_ready;
  std::atomic<bool> armed{false};
  std::atomic<int> refs{1};

  void release() noexcept {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  asio::any_io_executor executor() const noexcept override { return ex; }

  void resume(std::error_code) override {
    if (armed.exchange(false, std::memory_order_acq_rel)) on_ready();
    release();
  }

  void discard() noexcept override { release(); }
};

ReadyWake::ReadyWake(asio::any_io_executor ex, std::move_only_function<void()> on_ready)
    : node_(new Node(std::move(ex), std::move(on_ready))) {}

ReadyWake::~ReadyWake() {
  node_->armed.store(false, std::memory_order_release);
  node_->release();
}

detail::WaitNode& ReadyWake::node() noexcept { return *node_; }

void ReadyWake::begin_arm() noexcept {
  node_->refs.fetch_add(1, std::memory_order_relaxed);
  node_->armed.store(true, std::memory_order_release);
}

void ReadyWake::end_arm(bool idle) noexcept {
  node_->armed.store(false, std::memory_order_release);
  if (idle) node_->release();
}

}  // namespace rt
