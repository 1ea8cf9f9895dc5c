/*
 * Races one read of the connection's stream against the time left on its idle timer.
 */
#include "filemanager/idle.hpp"

#include "filemanager/conn.hpp"
#include "rt/time.hpp"

namespace filemanager::idle {

IdleTimer::IdleTimer(const HttpConnection& c) : IdleTimer(c.state->idle_timeout, c.clock) {}

asio::awaitable<IoResult<std::size_t>> read_with_idle_timeout(HttpConnection& c, std::span<std::uint8_t> out,
                                                              IdleTimer& timer) {
  if (!timer.armed()) co_return co_await c.stream->read_some(out);
  auto r = co_await rt::timeout(timer.expiry() - timer.clock().now(), c.stream->read_some(out));
  if (!r) co_return std::unexpected(IoError{IoKind::TimedOut, "timed out"});
  // End of stream and failed reads leave the expiry alone; only received bytes push it back.
  if (*r && **r > 0) timer.data_arrived();
  co_return std::move(*r);
}

}  // namespace filemanager::idle
