#pragma once
// NAT sampling for a hole puncher: a few DHT nodes are asked through the puncher's first socket,
// and each reply's `to` field (the address the node saw the request come from) becomes a sample.
// Samples from different nodes that agree on the port show a consistent NAT. The sampler also
// starts the two forwarders that carry the socket's DHT responses and pings to the node.

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/routing_table.hpp"
#include "meshquill-dht/rpc/node_commands.hpp"
#include "meshquill-dht/socket_pool.hpp"
#include "rt/channel.hpp"

namespace meshquill_dht::rpc {
struct RpcHandle;
}
namespace meshquill_dht::holepuncher {
struct Holepuncher;
}

namespace meshquill_dht::nat_sampler {

struct NatSample {
  Ipv4Peer reported;  // how the reporter saw the punch socket
  Ipv4Peer reporter;
  friend bool operator==(const NatSample&, const NatSample&) = default;
};
using SampleReceiver = rt::UnboundedReceiver<NatSample>;
using SampleSender = rt::UnboundedSender<NatSample>;

inline constexpr std::chrono::seconds SAMPLE_DEADLINE{2};
inline constexpr size_t MAX_TARGETS = 9;
// In a large table the most recently heard nodes are skipped: they are likely the ones this
// node's own traffic keeps busy, and other nodes spread the samples wider.
inline constexpr size_t SKIP_RECENT = 5;
inline constexpr size_t SKIP_FROM = 8;

// Starts the forwarders for the puncher's first socket and, while its firewall class is unknown,
// the sampling; the sample receiver lands in the puncher. Returns at once; a second call for the
// same puncher finds the socket's responses taken and does nothing.
asio::awaitable<void> spawn(holepuncher::Holepuncher& puncher, const rpc::RpcHandle& handle);

// The nodes to ask: up to 9 of the table, by last contact, newest first, skipping the 5 newest in
// a table of 8 or more.
std::vector<Ipv4Peer> choose_targets(const RoutingTable& table);

// Hands the DHT responses that the punch socket received to the node.
asio::awaitable<void> forward_responses(socket_pool::ResponseReceiver responses, rpc::RpcHandle handle);

// Asks every target at once and sends a sample for each reply that names an address; ends when
// every ask has ended or the sample receiver has gone.
asio::awaitable<void> auto_sample(rpc::RpcHandle handle, socket_pool::DriftSocket socket,
                                  std::vector<Ipv4Peer> targets, SampleSender samples);

// One ask, given up after 2 s (ChannelClosed).
asio::awaitable<std::pair<Ipv4Peer, rpc::SimpleResult>> sample_one(rpc::RpcHandle handle,
                                                                     socket_pool::DriftSocket socket, Ipv4Peer target);

}  // namespace meshquill_dht::nat_sampler
