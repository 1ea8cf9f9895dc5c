#pragma once
// The shared services that start-up makes once and hands to the run dispatcher.

#include <cstdint>
#include <functional>
#include <span>

#include <asio/any_io_executor.hpp>

#include "console/console.hpp"
#include "cli/run/interrupt.hpp"
#include "cli/run/lookup.hpp"
#include "cli/run/tunnel.hpp"

namespace cli {

// Fills the buffer from the operating system's secure random generator.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// Starts the interrupt watcher and returns its receiver; a run calls it at most once.
using InterruptSource = std::function<run::interrupt::InterruptReceiver(const asio::any_io_executor&)>;

struct RunEnv {
  ConsoleSink out;
  ConsoleSink err;
  RandomSource random;
  InterruptSource interrupts;
  // Builds the tunnel of the server, client and file-manager runs; when empty (a build without
  // the tunnel) those runs report that they are not available.
  run::TunnelBuild build_tunnel;
  // Creates the lookup's DHT node; empty while the record lookup is not part of the build.
  run::lookup::LookupDhtFactory create_lookup_dht;
};

// The process's sinks, the system random source and the Ctrl-C watcher.
RunEnv make_run_env();

// The system random source on its own: getrandom(2), retried until the buffer is full.
void fill_random(std::span<std::uint8_t> buf);

}  // namespace cli
