#include "cli/run/interrupt.hpp"

#include <csignal>
#include <memory>

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/notify.hpp"
#include "rt/race.hpp"
#include "rt/task.hpp"

namespace cli::run::interrupt {

namespace {

asio::awaitable<void> watch(std::unique_ptr<asio::signal_set> signals, rt::UnboundedSender<Interrupt> tx) {
  for (;;) {
    std::error_code ec;
    (void)co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!tx.send(Interrupt{})) co_return;  // the run has let go of its receiver
  }
}

asio::awaitable<void> forever() {
  rt::Notify never;
  (void)co_await never.wait();
}

asio::awaitable<void> recv_into(rt::UnboundedReceiver<std::string>* rx, std::optional<std::string>* slot, bool* open) {
  auto v = co_await rx->recv();
  if (v) *slot = std::move(*v);
  else if (v.error() == rt::Error::Closed) *open = false;
}

}  // namespace

InterruptReceiver spawn_watcher(const asio::any_io_executor& ex) {
  auto [tx, rx] = rt::unbounded_channel<Interrupt>();
  auto signals = std::make_unique<asio::signal_set>(ex);
  std::error_code ec;
  signals->add(SIGINT, ec);
  // A failed take-over leaves Ctrl-C to the platform: the sender goes now and the channel closes.
  if (ec) return std::move(rx);
  rt::spawn(ex, watch(std::move(signals), std::move(tx))).detach();
  return std::move(rx);
}

asio::awaitable<void> wait(InterruptReceiver& rx) {
  for (;;) {
    auto v = co_await rx.recv();
    if (v) co_return;
    if (v.error() == rt::Error::Closed) {
      co_await forever();
      co_return;
    }
    co_return;  // cancelled: the race that called us is over
  }
}

asio::awaitable<int> first_of(asio::awaitable<void> a, asio::awaitable<void> b) {
  const auto end = co_await rt::race(std::move(a), std::move(b));
  co_return static_cast<int>(end.order[0]);
}

asio::awaitable<std::optional<std::string>> wait_fatal_or_interrupt(rt::UnboundedReceiver<std::string>& fatal,
                                                                    InterruptReceiver* interrupts) {
  bool fatal_open = true;
  for (;;) {
    if (auto t = fatal.try_recv()) co_return t;
    if (interrupts && interrupts->try_recv()) {
      // Both may have come together: the fatal text still wins.
      if (auto t = fatal.try_recv()) co_return t;
      co_return std::nullopt;
    }
    std::optional<std::string> slot;
    auto fatal_side = fatal_open ? recv_into(&fatal, &slot, &fatal_open) : forever();
    auto interrupt_side = interrupts ? wait(*interrupts) : forever();
    const int winner = co_await first_of(std::move(fatal_side), std::move(interrupt_side));
    if (slot) co_return slot;
    if (winner == 1) {
      if (auto t = fatal.try_recv()) co_return t;
      co_return std::nullopt;
    }
  }
}

}  // namespace cli::run::interrupt

namespace cli::run::filemanager {

asio::awaitable<bool> until_interrupt(asio::awaitable<void> work, interrupt::InterruptReceiver& rx) {
  // The work comes first in the race: done on the same wake-up as a second Ctrl-C, it counts.
  auto second = interrupt::wait(rx);
  const int winner = co_await interrupt::first_of(std::move(work), std::move(second));
  co_return winner == 0;
}

}  // namespace cli::run::filemanager
