#include "cli/run/saver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "rt/time.hpp"

namespace nodes::saver {

namespace {

// Opens the temporary file for writing: created by us (a planted file or link makes this fail),
// not followed if it is a link, readable by the owner only.
int open_fresh(const std::string& tmp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A leftover of an earlier process with our pid. unlink removes a link itself, never its
    // target; whatever appears in between makes the second attempt fail.
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), kFlags, 0600);
  }
  return fd;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

NodeSource from_dht(dht::Dht d) {
  return [d]() -> asio::awaitable<std::optional<std::vector<SocketAddrV4>>> {
    auto list = co_await dht::nodes(d);
    if (!list) co_return std::nullopt;
    co_return std::move(*list);
  };
}

std::string file_text(std::span<const SocketAddrV4> list, std::uint64_t now_secs) {
  std::string body;
  for (const auto& n : list) {
    if (n.port == 0) continue;
    body += n.to_string();
    body += '\n';
  }
  if (body.empty()) return {};
  return fmt::format("pondrake-nodes 1\nsaved {}\n", now_secs) + body;
}

bool write_replacing(const std::string& path, std::string_view text) {
  const std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  const int fd = open_fresh(tmp);
  if (fd < 0) return false;
  const bool written = write_all(fd, text) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (written && closed && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

asio::awaitable<bool> save_once(const NodeSource& source, const std::string& path) {
  auto list = co_await source();
  if (!list) co_return false;
  const std::string text = file_text(*list, unix_now_secs());
  if (text.empty()) co_return false;
  co_return write_replacing(path, text);
}

asio::awaitable<void> run_periodic(NodeSource source, std::string path, cli::Duration every) {
  // Far beyond any run's life, and small enough that now + period cannot overflow.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  const auto period = std::min<std::chrono::nanoseconds>(every.saturated(), kLongest);
  const auto ex = co_await asio::this_coro::executor;
  const auto clock = rt::clock_of(ex);
  rt::Interval ticks(clock.now() + period, period, rt::MissedTick::Burst);
  for (;;) {
    const auto tick = co_await ticks.tick();
    if (!tick) co_return;
    (void)co_await save_once(source, path);
  }
}

NodeSaver spawn(const asio::any_io_executor& ex, NodeSource source, const NodeCacheOptions& opts) {
  NodeSaver s{opts.path, source, {}};
  s.task = rt::spawn(ex, run_periodic(std::move(source), opts.path, opts.every));
  return s;
}

asio::awaitable<void> save_final(NodeSaver saver) {
  (void)co_await saver.task.abort_and_wait();
  (void)co_await save_once(saver.source, saver.path);
}

}  // namespace nodes::saver
