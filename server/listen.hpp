#pragma once
// The tunnel server's listen and its one report: "listening" in the status cell and a status
// line naming the key on success, the error's text on the fatal-message channel on failure.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "console/console.hpp"
#include "dht/error.hpp"
#include "rt/channel.hpp"

namespace server {

// The server's status text, shared with whoever describes the server; no text until the listen
// has reported success.
struct StatusCell {
  std::mutex lock;
  std::optional<std::string> text;  // under lock

  std::optional<std::string> read() {
    std::lock_guard guard(lock);
    return text;
  }
};

// What the report needs; dropped after it.
struct ListenContext {
  cli::Logger logger;
  std::string printed_key;  // in private mode already masked
  std::shared_ptr<StatusCell> status;
  rt::UnboundedSender<std::string> fatal_tx;
};

using ListenResult = std::expected<void, dht::DhtError>;

namespace listen {

// The body of the task that finishes a listen that could not end at once: awaits it, then
// reports its outcome.
asio::awaitable<void> listen_task(asio::awaitable<ListenResult> step, ListenContext context);

}  // namespace listen

namespace start {

// Reports the listen's outcome exactly once and drops the context.
void report_listen(ListenContext context, ListenResult result);

}  // namespace start

}  // namespace server
