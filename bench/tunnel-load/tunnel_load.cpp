// One TCP connection's one-way throughput, measured across processes so that anything may sit
// between the two ends (a tunnel, a port forward, nothing). Both ends stamp CLOCK_MONOTONIC, which
// every process on the machine shares: the transfer time is the sink's end stamp minus the
// source's start stamp.
//
//   tunnel_load sink PORT            listens on 127.0.0.1:PORT (0: a port the system picks) and
//                                    prints "listening PORT"; then, for each connection in turn,
//                                    reads to its end and prints "BYTES ACCEPT_NS END_NS"
//   tunnel_load source HOST PORT MIB connects, writes MIB MiB of zeros in 64 KiB writes, ends
//                                    its side, waits for the other side to close and prints
//                                    "BYTES START_NS END_NS" (START: connected)
//   tunnel_load port                 prints a loopback TCP port that was free a moment ago

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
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

int run_sink(long port) {
  const int fd = listen_loopback(port);
  if (::listen(fd, 16) != 0) fail("listen");
  std::printf("listening %ld\n", port);
  std::fflush(stdout);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) {
      if (errno == EINTR) continue;
      fail("accept");
    }
    const std::int64_t accepted = now_ns();
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(c, buf.data(), buf.size());
      if (n > 0) {
        total += static_cast<std::uint64_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // the end, or a reset: the byte count tells which
      }
    }
    const std::int64_t ended = now_ns();
    ::close(c);
    std::printf("%llu %lld %lld\n", static_cast<unsigned long long>(total), static_cast<long long>(accepted),
                static_cast<long long>(ended));
    std::fflush(stdout);
  }
}

int run_source(const char* host, long port, long mib) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  const sockaddr_in a = address(host, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("connect");
  const std::int64_t started = now_ns();
  const std::vector<char> zeros(64 * 1024, 0);
  const std::uint64_t bytes = static_cast<std::uint64_t>(mib) * 1024 * 1024;
  for (std::uint64_t sent = 0; sent < bytes;) {
    const ssize_t n = ::write(fd, zeros.data(), zeros.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    sent += static_cast<std::uint64_t>(n);
  }
  if (::shutdown(fd, SHUT_WR) != 0) fail("shutdown");
  // The far side closes once the sink has read everything: until then the bytes are in flight.
  char drain[4096];
  for (;;) {
    const ssize_t n = ::read(fd, drain, sizeof drain);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // a reset after the sink closed still ends the wait
  }
  const std::int64_t ended = now_ns();
  ::close(fd);
  std::printf("%llu %lld %lld\n", static_cast<unsigned long long>(bytes), static_cast<long long>(started),
              static_cast<long long>(ended));
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: tunnel_load sink PORT\n"
               "       tunnel_load source HOST PORT MIB\n"
               "       tunnel_load port\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "sink" && argc == 3) return run_sink(number(argv[2], 0, 65535, "port"));
  if (mode == "source" && argc == 5) {
    return run_source(argv[2], number(argv[3], 1, 65535, "port"), number(argv[4], 1, 1L << 20, "MiB"));
  }
  if (mode == "port" && argc == 2) {
    long port = 0;
    ::close(listen_loopback(port));
    std::printf("%ld\n", port);
    return 0;
  }
  return usage();
}
