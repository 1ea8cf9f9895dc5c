#pragma once
// Shutting a `Dht` down.

#include <expected>

#include <asio/awaitable.hpp>

#include "dht/dht.hpp"
#include "dht/error.hpp"

namespace dht {

// Shuts the DHT down, once: the LAN responder stopped for good, every server closed, the node
// told to close and its task stopped. Later calls succeed at once. "NODE_DESTROYED: Node
// destroyed" when the node had already gone (everything local still ran).
asio::awaitable<std::expected<void, DhtError>> destroy(Dht dht);

}  // namespace dht
