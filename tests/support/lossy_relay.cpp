/*
 * A background thread polls two UDP sockets and a wake-up pipe, decides the fate of each datagram
 * it reads with a seeded generator, and sends the survivors to the opposite peer, at once or later
 * through a queue ordered by due time. The constructor opens the descriptors before it starts the
 * thread, and the destructor joins the thread before it closes them. Peer ports, stop flag and
 * counters are atomics, since other threads touch them while the loop runs.
 */
#include "support/lossy_relay.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <queue>
#include <random>
#include <stdexcept>
#include <vector>

namespace tw_test {

namespace {

using Clock = std::chrono::steady_clock;

int bind_loopback(std::uint16_t& port) {
  // Non-blocking, so that run() can read until nothing is left and then go back to poll.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("relay: socket");
  // 4 << 20 asks for 4 MiB (4194304 bytes); the results of the two calls are ignored, so a smaller
  // buffer is accepted.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("relay: bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

struct Pending {
  Clock::time_point due;
  std::uint64_t order;
  int fd;            // socket to send from
  std::uint16_t to;  // loopback port to send to
  std::vector<std::uint8_t> bytes;
  // With std::greater this puts the earliest due time on top of the queue; equal times leave in
  // order of arrival, lower `order` first.
  bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
};

}  // namespace

struct LossyRelay::Counters {
  std::atomic<std::uint64_t> received{0}, forwarded{0}, dropped{0}, duplicated{0}, reordered{0};
};

LossyRelay::LossyRelay(LossyRelayOptions opts) : opts_(opts), counters_(std::make_unique<Counters>()) {
  fd_a_ = bind_loopback(port_a_);
  fd_b_ = bind_loopback(port_b_);
  if (::pipe(wake_) != 0) throw std::runtime_error("relay: pipe");
  thread_ = std::thread([this] { run(); });
}

LossyRelay::~LossyRelay() {
  // The flag is set before the byte is written, so the loop finds it set once the pipe wakes a
  // poll that may have no timeout.
  stop_.store(true);
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
  ::close(fd_a_);
  ::close(fd_b_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void LossyRelay::set_peers(std::uint16_t peer_a, std::uint16_t peer_b) noexcept {
  peer_a_.store(peer_a);
  peer_b_.store(peer_b);
}

LossyRelayStats LossyRelay::stats() const {
  return {counters_->received.load(), counters_->forwarded.load(), counters_->dropped.load(),
          counters_->duplicated.load(), counters_->reordered.load()};
}

void LossyRelay::run() {
  std::mt19937_64 rng(opts_.seed);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue;
  std::uint64_t order = 0;
  std::vector<std::uint8_t> buf(65536);

  auto send = [](int fd, std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (;;) {
      ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (n >= 0 || errno != EAGAIN) return;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  };

  while (!stop_.load()) {
    int timeout_ms = -1;
    const Clock::time_point now = Clock::now();
    while (!queue.empty() && queue.top().due <= now) {
      const Pending& p = queue.top();
      send(p.fd, p.to, p.bytes);
      counters_->forwarded.fetch_add(1);
      queue.pop();
    }
    if (!queue.empty()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(queue.top().due - now).count();
      timeout_ms = static_cast<int>(std::max<long long>(wait, 0));
      // The cast cuts a remaining 300 µs down to 0 ms, which would make poll return at once and
      // the loop spin, so 1 ms is used instead.
      if (timeout_ms == 0 && queue.top().due > now) timeout_ms = 1;
    }
    pollfd fds[3] = {{fd_a_, POLLIN, 0}, {fd_b_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, timeout_ms) < 0 && errno != EINTR) return;
    for (int side = 0; side < 2; ++side) {
      if (!(fds[side].revents & POLLIN)) continue;
      const int in = side == 0 ? fd_a_ : fd_b_;
      const int out = side == 0 ? fd_b_ : fd_a_;  // B's traffic reaches A from port A, and back
      for (int burst = 0; burst < 256; ++burst) {
        ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
        if (n < 0) break;
        counters_->received.fetch_add(1);
        const std::uint16_t to = side == 0 ? peer_b_.load() : peer_a_.load();
        // A peer port still at 0 counts as a drop, and the generator is then not consulted.
        if (to == 0 || coin(rng) < opts_.drop) {
          counters_->dropped.fetch_add(1);
          continue;
        }
        Clock::duration delay = opts_.delay;
        if (coin(rng) < opts_.reorder) {
          delay += opts_.reorder_delay;
          counters_->reordered.fetch_add(1);
        }
        const bool dup = coin(rng) < opts_.duplicate;
        std::vector<std::uint8_t> bytes(buf.begin(), buf.begin() + n);
        // A duplicate goes through the queue even without a delay: both copies leave on the next
        // turn, adding 1 to duplicated and 2 to forwarded.
        if (delay == Clock::duration::zero() && !dup) {
          send(out, to, bytes);
          counters_->forwarded.fetch_add(1);
          continue;
        }
        if (dup) {
          counters_->duplicated.fetch_add(1);
          queue.push({Clock::now() + delay, order++, out, to, bytes});
        }
        queue.push({Clock::now() + delay, order++, out, to, std::move(bytes)});
      }
    }
  }
}

}  // namespace tw_test
