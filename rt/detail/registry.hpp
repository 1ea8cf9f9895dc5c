// Part of the runtime's public API (internal): the live tasks of one io_context, so that
// shutting a runtime down can abort them instead of leaking their suspended frames, and the
// finished ones whose handles may outlive it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <asio/execution_context.hpp>

#include "rt/task.hpp"

namespace rt::detail {

class TaskRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit TaskRegistry(asio::execution_context& ctx);
  void shutdown() override;

  static void enlist(TaskStateBase* t);
  static void leave(TaskStateBase* t);
  // The task ended: it no longer counts as live, but stays listed until its state goes.
  static void finished(TaskStateBase* t);
  // Aborts every live task, and from now on every task enlisted later before it starts (a task
  // ending during the shutdown may still spawn one); true when all finished within `limit`.
  bool abort_all_and_wait(std::chrono::milliseconds limit);
  std::size_t live() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  TaskStateBase* head_ = nullptr;
  std::size_t count_ = 0;
  bool closing_ = false;
};

}  // namespace rt::detail
