#pragma once
// Reads limited by an idle timer: the timer belongs to one reading operation (a body read, a
// drain), starts with it, and moves on with every read that brings data, so it measures the time
// since data last arrived. Without an idle limit reads wait as long as it takes.

#include <cstdint>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "filemanager/stream.hpp"
#include "rt/clock.hpp"

namespace filemanager {

struct HttpConnection;

namespace idle {

class IdleTimer {
 public:
  IdleTimer(std::optional<rt::Duration> limit, rt::Clock clock)
      : limit_(limit), clock_(clock), expiry_(limit ? clock.now() + *limit : rt::TimePoint::max()) {}
  // The connection's idle limit (the state's `idle_timeout`), on the connection's clock.
  explicit IdleTimer(const HttpConnection& c);

  bool armed() const { return limit_.has_value(); }
  rt::TimePoint expiry() const { return expiry_; }
  void data_arrived() {
    if (limit_) expiry_ = clock_.now() + *limit_;
  }
  rt::Clock clock() const { return clock_; }

 private:
  std::optional<rt::Duration> limit_;
  rt::Clock clock_;
  rt::TimePoint expiry_;
};

// One read into `out`; fails with TimedOut once the idle timer has run out first.
asio::awaitable<IoResult<std::size_t>> read_with_idle_timeout(HttpConnection& c, std::span<std::uint8_t> out,
                                                              IdleTimer& timer);

}  // namespace idle
}  // namespace filemanager
