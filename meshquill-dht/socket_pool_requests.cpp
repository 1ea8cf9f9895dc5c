// The forwarder of the pings that a pool socket received: the node answers each one through the
// socket it came on, so the pinging node sees the reply come from the address it pinged.

#include "diag/diag.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/socket_pool.hpp"

namespace meshquill_dht::socket_pool::requests {

asio::awaitable<void> forward(PingReceiver pings, rpc::RpcHandle handle) {
  while (auto ping = co_await pings.recv()) {
    DIAG_DEBUG("meshquill_dht::socket_pool::requests", "socket_pool: DHT ping on holepunch socket handed to the DHT actor",
               diag::f("addr", ping->from.to_string()));
    rpc::handle::forward_incoming_request(handle, ping->from, std::move(ping->datagram), std::move(ping->socket));
  }
}

}  // namespace meshquill_dht::socket_pool::requests
