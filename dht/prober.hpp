#pragma once
// The client's search of the local network for a server: one probe run multicasts the key's
// digest on every local interface at the configured offsets and waits, until its deadline, for
// the first valid reply, whose source address and port are where the server's node listens.
//
//   auto found = co_await dht::prober::probe(config, lan::key_digest(server_key),
//                                            lan::interfaces::local_ipv4_addresses());

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "dht/options.hpp"
#include "lan/config.hpp"
#include "lan/messages.hpp"
#include "rt/random.hpp"

namespace dht::prober {

// The plan of one probe run: bursts at start + schedule[i], the end at start + deadline. Takes
// the time; touches no socket.
class ProbePlan {
 public:
  ProbePlan(std::vector<std::chrono::nanoseconds> schedule, std::chrono::nanoseconds deadline)
      : schedule_(std::move(schedule)), deadline_(deadline) {}
  // The offset of the next burst; none after the last.
  std::optional<std::chrono::nanoseconds> next_burst() const {
    if (sent_ < schedule_.size()) return schedule_[sent_];
    return std::nullopt;
  }
  std::chrono::nanoseconds deadline() const { return deadline_; }
  void burst_sent() { ++sent_; }
  std::size_t bursts_sent() const { return sent_; }

 private:
  std::vector<std::chrono::nanoseconds> schedule_;
  std::chrono::nanoseconds deadline_;
  std::size_t sent_ = 0;
};

// "lan: no reply within {} after {} requests on {} interfaces".
std::string no_reply_text(std::chrono::nanoseconds deadline, std::size_t bursts, std::size_t interfaces);

// Multicasts probes for the key digest on every listed interface by the configuration's schedule
// and returns the first valid reply's address; none by the deadline. The nonce comes from
// `random`, and so does the order in which the deadline, a due burst and a waiting datagram are
// looked at when more than one is ready.
asio::awaitable<std::optional<SocketAddrV4>> probe(lan::LanDiscoveryConfig config, lan::Digest digest,
                                                   std::vector<lan::Ipv4Octets> interfaces,
                                                   rt::Random& random = rt::secure_random());

}  // namespace dht::prober
