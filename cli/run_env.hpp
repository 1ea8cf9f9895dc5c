#pragma once
// The shared services that start-up makes once and hands to the run dispatcher.

#include <cstdint>
#include <functional>
#include <span>

#include "cli/console.hpp"

namespace cli {

// Fills the buffer from the operating system's secure random generator.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

struct RunEnv {
  ConsoleSink out;
  ConsoleSink err;
  RandomSource random;
  // Starts the task that waits for Ctrl-C. Empty until the run modes that need it exist;
  // start-up only stores it.
  std::function<void()> spawn_interrupt_watcher;
};

// The process's sinks and the system random source.
RunEnv make_run_env();

// The system random source on its own: getrandom(2), retried until the buffer is full.
void fill_random(std::span<std::uint8_t> buf);

}  // namespace cli
