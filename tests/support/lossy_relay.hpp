#pragma once
// A UDP relay on the loopback interface that loses, duplicates, reorders and delays datagrams on
// purpose, driven by a seeded generator so that a failing run can be replayed. Each side talks to
// its own relay port; the relay forwards what arrives on port A to peer B and what arrives on
// port B to peer A. It runs on a thread of its own, outside any runtime under test.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include <netinet/in.h>

namespace tw_test {

struct LossyRelayOptions {
  double drop = 0.0;       // probability that a datagram is lost
  double duplicate = 0.0;  // probability that a forwarded datagram is sent twice
  double reorder = 0.0;    // probability that a datagram is held back by `reorder_delay`
  std::chrono::microseconds delay{0};          // added to every datagram
  std::chrono::microseconds reorder_delay{2000};
  std::uint64_t seed = 1;
};

struct LossyRelayStats {
  std::uint64_t received = 0;
  std::uint64_t forwarded = 0;
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
};

class LossyRelay {
 public:
  explicit LossyRelay(LossyRelayOptions opts);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  // The relay ports the two sides send to (127.0.0.1).
  std::uint16_t port_a() const noexcept { return port_a_; }
  std::uint16_t port_b() const noexcept { return port_b_; }
  // Where the relay forwards to; set both before traffic starts.
  void set_peers(std::uint16_t peer_a, std::uint16_t peer_b) noexcept;
  LossyRelayStats stats() const;

 private:
  void run();

  LossyRelayOptions opts_;
  int fd_a_ = -1;
  int fd_b_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_a_ = 0;
  std::uint16_t port_b_ = 0;
  std::atomic<std::uint16_t> peer_a_{0};
  std::atomic<std::uint16_t> peer_b_{0};
  std::atomic<bool> stop_{false};
  struct Counters;
  std::unique_ptr<Counters> counters_;
  std::thread thread_;
};

}  // namespace tw_test
