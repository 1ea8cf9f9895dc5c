#pragma once
// The server side that the netns peer modes share: listen, take one connection, and wait for the
// client to end its stream.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "meshquill-dht/server/handle.hpp"

namespace netns {

using Say = std::function<void(const std::string&)>;

// Makes the server listen under the key pair, prints "ready" and waits (bounded) for one
// connection. Otherwise it has printed why ("failed ...") and gives the exit code: 1 when the
// listen failed, 3 when no connection came.
asio::awaitable<std::expected<meshquill_dht::server::IncomingConnection, int>> accept_one(
    std::shared_ptr<meshquill_dht::server::ServerShared> shared, meshquill_dht::KeyPair key_pair,
    meshquill_dht::server::IncomingReceiver& incoming, Say say);

// Reads until the other side ends the stream (or fails), bounded.
asio::awaitable<void> until_ended(meshquill_dht::SecretStream& stream);

}  // namespace netns
