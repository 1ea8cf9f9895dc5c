// TCP load measured across processes, so that anything may sit between the two ends (a tunnel, a
// port forward, nothing). Every process on the machine shares CLOCK_MONOTONIC, so a transfer's time
// is the sink's end stamp minus the source's start stamp.
//
//   tunnel_load sink PORT [RESPONSE]  listens on 127.0.0.1:PORT (0: a port the system picks) and
//                                     prints "listening PORT"; serves every connection at once in
//                                     its own thread. A connection whose first byte is '?' is a
//                                     request: it gets RESPONSE bytes (default 1024) and is closed.
//                                     Any other is read to its end, then the sink prints
//                                     "BYTES ACCEPT_NS END_NS" and closes it
//   tunnel_load source HOST PORT MIB [CONNS]
//                                     opens CONNS connections (default 1) at once and writes MIB
//                                     MiB of zeros in 64 KiB writes through each; each then ends
//                                     its side and waits for the other side to close. Prints
//                                     "BYTES START_NS END_NS" (all connections together; START:
//                                     before the first connect)
//   tunnel_load requests HOST PORT CONCURRENCY MS
//                                     CONCURRENCY clients, each sending one request per new
//                                     connection and reading the answer to its end, for MS
//                                     milliseconds. Prints "REQUESTS SECONDS FAILED TTFB_MEDIAN_US
//                                     TTFB_P90_US" (time to first byte: from the start of the
//                                     connect to the answer's first byte)
//   tunnel_load port                  prints a loopback TCP port that was free a moment ago

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tunnel_load: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Parses a whole decimal number in [lo, hi]; exits with a usage error otherwise.
long number(const char* text, long lo, long hi, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
    std::fprintf(stderr, "tunnel_load: bad %s: %s\n", what, text);
    std::exit(2);
  }
  return v;
}

sockaddr_in address(const char* host, long port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host, &a.sin_addr) != 1) {
    std::fprintf(stderr, "tunnel_load: not an IPv4 address: %s\n", host);
    std::exit(2);
  }
  return a;
}

// A listening socket on 127.0.0.1:port; `port` is updated to the bound port.
int listen_loopback(long& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = address("127.0.0.1", port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
  port = ntohs(a.sin_port);
  return fd;
}

// read(), retried when a signal interrupts it.
ssize_t read_some(int fd, void* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Writes all of buf; false when the connection fails first.
bool write_all(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads until the peer ends the connection (or it fails); returns the bytes read.
std::uint64_t drain(int fd, char* buf, std::size_t size) {
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = read_some(fd, buf, size);
    if (n <= 0) return total;  // the end, or a reset: the byte count tells which
    total += static_cast<std::uint64_t>(n);
  }
}

void serve(int c, const std::vector<char>& response, std::mutex& out) {
  const std::int64_t accepted = now_ns();
  std::vector<char> buf(256 * 1024);
  const ssize_t first = read_some(c, buf.data(), buf.size());
  if (first > 0 && buf[0] == '?') {
    write_all(c, response.data(), response.size());
    ::close(c);
    return;
  }
  const std::uint64_t total = (first > 0 ? static_cast<std::uint64_t>(first) : 0) +
                              (first > 0 ? drain(c, buf.data(), buf.size()) : 0);
  const std::int64_t ended = now_ns();
  ::close(c);
  std::lock_guard lock(out);
  std::printf("%llu %lld %lld\n", static_cast<unsigned long long>(total), static_cast<long long>(accepted),
              static_cast<long long>(ended));
  std::fflush(stdout);
}

int run_sink(long port, long response_bytes) {
  const int fd = listen_loopback(port);
  if (::listen(fd, 512) != 0) fail("listen");
  std::printf("listening %ld\n", port);
  std::fflush(stdout);
  static const std::vector<char> response(static_cast<std::size_t>(response_bytes), 'x');
  static std::mutex out;
  for (;;) {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fail("accept");
    }
    std::thread([c] { serve(c, response, out); }).detach();
  }
}

int connect_to(const sockaddr_in& a) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int run_source(const char* host, long port, long mib, long conns) {
  const sockaddr_in a = address(host, port);
  const std::int64_t started = now_ns();
  const std::uint64_t bytes = static_cast<std::uint64_t>(mib) * 1024 * 1024;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (long i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      const int fd = connect_to(a);
      if (fd < 0) {
        failed = true;
        return;
      }
      const std::vector<char> zeros(64 * 1024, 0);
      for (std::uint64_t sent = 0; sent < bytes; sent += zeros.size()) {
        if (!write_all(fd, zeros.data(), zeros.size())) {
          failed = true;
          break;
        }
      }
      ::shutdown(fd, SHUT_WR);
      // The far side closes once the sink has read everything: until then the bytes are in flight.
      char buf[4096];
      drain(fd, buf, sizeof buf);
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  const std::int64_t ended = now_ns();
  if (failed) fail("connect or write");
  std::printf("%llu %lld %lld\n", static_cast<unsigned long long>(bytes * static_cast<std::uint64_t>(conns)),
              static_cast<long long>(started), static_cast<long long>(ended));
  return 0;
}

int run_requests(const char* host, long port, long concurrency, long ms) {
  const sockaddr_in a = address(host, port);
  const std::int64_t started = now_ns();
  const std::int64_t deadline = started + std::int64_t{ms} * 1'000'000;
  std::mutex m;
  std::vector<std::int64_t> ttfb;  // per answered request, ns
  long failed = 0;
  std::vector<std::thread> threads;
  for (long i = 0; i < concurrency; ++i) {
    threads.emplace_back([&] {
      std::vector<std::int64_t> mine;
      long bad = 0;
      char buf[16 * 1024];
      while (now_ns() < deadline) {
        const std::int64_t t0 = now_ns();
        const int fd = connect_to(a);
        if (fd < 0) {
          ++bad;
          continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ssize_t n = write_all(fd, "?", 1) ? read_some(fd, buf, sizeof buf) : -1;
        const std::int64_t first = now_ns();
        if (n > 0) {
          drain(fd, buf, sizeof buf);
          mine.push_back(first - t0);
        } else {
          ++bad;
        }
        ::close(fd);
      }
      std::lock_guard lock(m);
      ttfb.insert(ttfb.end(), mine.begin(), mine.end());
      failed += bad;
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = static_cast<double>(now_ns() - started) / 1e9;
  std::sort(ttfb.begin(), ttfb.end());
  auto at = [&](double q) {
    return ttfb.empty() ? 0.0 : static_cast<double>(ttfb[static_cast<std::size_t>(q * static_cast<double>(ttfb.size() - 1))]) / 1e3;
  };
  std::printf("%zu %.4f %ld %.1f %.1f\n", ttfb.size(), seconds, failed, at(0.5), at(0.9));
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: tunnel_load sink PORT [RESPONSE]\n"
               "       tunnel_load source HOST PORT MIB [CONNS]\n"
               "       tunnel_load requests HOST PORT CONCURRENCY MS\n"
               "       tunnel_load port\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "sink" && (argc == 3 || argc == 4)) {
    return run_sink(number(argv[2], 0, 65535, "port"), argc == 4 ? number(argv[3], 1, 1L << 24, "response bytes") : 1024);
  }
  if (mode == "source" && (argc == 5 || argc == 6)) {
    return run_source(argv[2], number(argv[3], 1, 65535, "port"), number(argv[4], 1, 1L << 20, "MiB"),
                      argc == 6 ? number(argv[5], 1, 1024, "connections") : 1);
  }
  if (mode == "requests" && argc == 6) {
    return run_requests(argv[2], number(argv[3], 1, 65535, "port"), number(argv[4], 1, 4096, "concurrency"),
                        number(argv[5], 1, 600'000, "milliseconds"));
  }
  if (mode == "port" && argc == 2) {
    long port = 0;
    ::close(listen_loopback(port));
    std::printf("%ld\n", port);
    return 0;
  }
  return usage();
}
