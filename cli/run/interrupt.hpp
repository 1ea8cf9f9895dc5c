#pragma once
// The interrupt watcher: turns each Ctrl-C (SIGINT) into one message on a channel, so that a run
// can end in order (a final node-cache save, exit code 130) instead of being killed.

#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "rt/channel.hpp"

namespace cli::run::interrupt {

struct Interrupt {};
using InterruptReceiver = rt::UnboundedReceiver<Interrupt>;

// Takes over SIGINT (from now on, until the watcher ends) and starts the watcher task, which
// sends one message per Ctrl-C, also while nobody waits. The watcher ends at the first Ctrl-C
// after the receiver is gone. When SIGINT cannot be taken over the channel is closed at once and
// Ctrl-C keeps its default effect.
InterruptReceiver spawn_watcher(const asio::any_io_executor& ex);

// Completes when the next message is taken; never completes once the channel is closed.
asio::awaitable<void> wait(InterruptReceiver& rx);

// What a run waits for after its banner: a fatal text (returned), or an interrupt (nullopt). The
// fatal channel is looked at first each time, so a text that is there wins over a pending
// interrupt. Without an interrupt receiver it waits for a fatal text alone. A closed fatal
// channel never yields.
asio::awaitable<std::optional<std::string>> wait_fatal_or_interrupt(rt::UnboundedReceiver<std::string>& fatal,
                                                                    InterruptReceiver* interrupts);

// Runs `a` and `b` side by side until one completes, then cancels the other; returns 0 when
// `a` finished first (also when both finish on the same wake-up), 1 for `b`.
asio::awaitable<int> first_of(asio::awaitable<void> a, asio::awaitable<void> b);

}  // namespace cli::run::interrupt

namespace cli::run::filemanager {

// Runs the shutdown work raced against the next interrupt; true when the work completed, false
// when an interrupt cut it short (the work is abandoned where it stands).
asio::awaitable<bool> until_interrupt(asio::awaitable<void> work, interrupt::InterruptReceiver& rx);

}  // namespace cli::run::filemanager
