/*
 * Takes a server from listening to one accepted connection, then drains that connection's stream,
 * with a time limit on both waits.
 */
#include "netns/serve_one.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "rt/time.hpp"

namespace netns {

using namespace std::chrono_literals;

namespace {
constexpr auto kConnectLimit = 60s;
}  // namespace

asio::awaitable<std::expected<meshquill_dht::server::IncomingConnection, int>> accept_one(
    std::shared_ptr<meshquill_dht::server::ServerShared> shared, meshquill_dht::KeyPair key_pair,
    meshquill_dht::server::IncomingReceiver& incoming, Say say) {
  auto listened = co_await meshquill_dht::server::handle::listen(std::move(shared), key_pair);
  if (!listened) {
    say(fmt::format("failed {}", listened.error().message()));
    co_return std::unexpected(1);
  }
  say("ready");
  auto accepted = co_await rt::timeout(kConnectLimit, incoming.recv());
  // The outer result is empty when the limit passes, the inner one when the receiver ends without
  // a connection; both give 3.
  if (!accepted || !*accepted) {
    say("failed no connection");
    co_return std::unexpected(3);
  }
  co_return std::move(**accepted);
}

asio::awaitable<void> until_ended(meshquill_dht::SecretStream& stream) {
  // The coroutine reaches `stream` through this closure, so the closure needs a name that outlives
  // the await below.
  auto rest = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto m = co_await stream.recv();
      // Messages are dropped; a failed read and a clean end both finish the loop.
      if (!m || !*m) co_return;
    }
  };
  (void)co_await rt::timeout(10s, rest());
}

}  // namespace netns
