#pragma once
// Ends a tunnel role that `cli::facade::start` brought up: a client's listeners and DHT node, a
// server's background tasks and DHT node. Shared by the end-to-end tests and the benchmark.

#include <asio/awaitable.hpp>

#include "cli/facade.hpp"
#include "client/tunnel_client.hpp"
#include "dht/destroy.hpp"
#include "server/tunnel_server.hpp"

namespace tunnel_test {

inline asio::awaitable<void> stop_role(cli::TunnelFacade& facade) {
  if (auto* c = std::get_if<std::shared_ptr<client::TunnelClient>>(&facade.state)) {
    co_await client::connect::close_client((*c)->status.listeners);
    co_await dht::destroy((*c)->dht);
  } else if (auto* s = std::get_if<std::shared_ptr<server::TunnelServer>>(&facade.state)) {
    if ((*s)->running) (*s)->running->tasks.clear();
    co_await dht::destroy((*s)->dht);
  }
}

}  // namespace tunnel_test
