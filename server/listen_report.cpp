#include <fmt/format.h>

#include "server/listen.hpp"

namespace server {

namespace start {

void report_listen(ListenContext context, ListenResult result) {
  if (result) {
    {
      std::lock_guard guard(context.status->lock);
      context.status->text = "listening";
    }
    cli::log::write_line(context.logger, cli::LogLevel::Info,
                         fmt::format("Server listening on key: {}", context.printed_key));
    return;
  }
  // A receiver that is gone drops the text: the run is ending anyway.
  context.fatal_tx.send(result.error().message());
}

}  // namespace start

namespace listen {

asio::awaitable<void> listen_task(asio::awaitable<ListenResult> step, ListenContext context) {
  ListenResult result = co_await std::move(step);
  start::report_listen(std::move(context), std::move(result));
}

}  // namespace listen

}  // namespace server
