#pragma once
// The "relayed" mode of netns_peer: a server that offers the relay service as its pairing relay,
// a client that connects to it, and a paced transfer each way that may run across the move of
// the stream from the relay to a direct path.

#include <cstdint>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "meshquill-dht/peerdht/node.hpp"

namespace netns_relayed {

struct Options {
  std::string relay;  // HOST:PORT of the relay service
  std::uint64_t bytes = 0;
  bool until_direct = false;
};

using Say = std::function<void(const std::string&)>;
using ReadLine = std::function<asio::awaitable<std::string>()>;

// The relay's, the upgrade's and the punch's events, as "trace LINE".
void install_traces(const Say& say);

// After the runtime's work is done and before it goes: waits (bounded) until the Drift streams of
// the run have ended, so that none is cut off half-way at exit. False when one did not.
bool settle_streams();

// Listens, prints "ready", accepts one connection ("accepted REMOTE"), carries the data and
// waits for the client to end the stream. Exit code.
asio::awaitable<int> server(meshquill_dht::peerdht::node::PeerNode& node, Options options, Say say);

// Prints "ready", waits for "go", connects ("connected REMOTE"), carries the data and ends the
// stream. Exit code.
asio::awaitable<int> client(meshquill_dht::peerdht::node::PeerNode& node, Options options, Say say,
                            ReadLine read_line);

}  // namespace netns_relayed
