// The facade server's task between the DHT package's server and the accept loop: back-pressure
// from a full incoming queue, connections dropped while the node is suspended, and its end when
// the accept loop has gone.

#include <gtest/gtest.h>

#include <thread>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dht/server.hpp"
#include "rt/runtime.hpp"
#include "support/run_until.hpp"
#include "support/secret_pair.hpp"

namespace {

TEST(FacadeServerTask, WaitsWhileTheQueueIsFullAndDropsWhatCannotBeWrapped) {
  rt::Runtime runtime;
  std::vector<tw_test::SecretPair> pairs;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto keys = tw_test::noise_handshake();
    auto state = std::make_shared<dht::DhtState>();
    state->node.suspended = std::make_shared<std::atomic<bool>>(false);
    auto [conn_tx, conn_rx] = meshquill_dht::server::incoming_channel();
    auto [queue_tx, queue_rx] = rt::bounded_channel<dht::TunnelStream>(dht::INCOMING_QUEUE);
    auto task = rt::spawn(ex, dht::server::run_incoming(std::move(conn_rx), std::move(queue_tx), dht::Dht{state}));

    auto connection = [&](std::uint8_t tag) -> asio::awaitable<std::optional<meshquill_dht::server::IncomingConnection>> {
      auto pair = co_await tw_test::secret_pair(runtime, keys);
      if (!pair) co_return std::nullopt;
      meshquill_dht::server::IncomingConnection conn{.stream = std::move(pair->a),
                                                     .client = {},
                                                     .socket = pair->sockets.sa,
                                                     .remote_public_key = {},
                                                     .relay_stream_id = std::nullopt};
      conn.remote_public_key.fill(tag);
      pairs.push_back(std::move(*pair));
      co_return conn;
    };

    // Seventeen connections while nobody reads: sixteen wait in the queue, the task holds one.
    for (std::uint8_t i = 0; i < 17; ++i) {
      auto conn = co_await connection(i);
      EXPECT_TRUE(conn.has_value());
      if (!conn) co_return;
      EXPECT_TRUE((co_await conn_tx.send(std::move(*conn))).has_value());
    }
    EXPECT_TRUE(co_await tw_test::run_until([&] { return queue_rx.size() == dht::INCOMING_QUEUE; }));
    EXPECT_EQ(queue_rx.size(), dht::INCOMING_QUEUE);
    auto first = co_await dht::incoming::next(queue_rx);
    EXPECT_TRUE(first.has_value() && first->remote_public_key[0] == 0);
    // The held one moves in as soon as a slot frees.
    EXPECT_TRUE(co_await tw_test::run_until([&] { return queue_rx.size() == dht::INCOMING_QUEUE; }));
    for (std::uint8_t i = 1; i < 17; ++i) {
      auto next = co_await dht::incoming::next(queue_rx);
      EXPECT_TRUE(next.has_value() && next->remote_public_key[0] == i);
    }

    // While the node is suspended a connection is dropped and the task goes on.
    state->node.suspended->store(true);
    auto refused = co_await connection(100);
    if (!refused) co_return;
    EXPECT_TRUE((co_await conn_tx.send(std::move(*refused))).has_value());
    std::uint8_t byte[1];
    auto end = co_await pairs.back().b.read_some(byte);  // its peer reads the end
    EXPECT_TRUE(!end || *end == 0);
    state->node.suspended->store(false);
    auto taken = co_await connection(101);
    if (!taken) co_return;
    EXPECT_TRUE((co_await conn_tx.send(std::move(*taken))).has_value());
    auto after = co_await dht::incoming::next(queue_rx);
    EXPECT_TRUE(after.has_value() && after->remote_public_key[0] == 101);

    // The accept loop goes: the task ends at its next send.
    { auto gone = std::move(queue_rx); }
    auto last = co_await connection(102);
    if (!last) co_return;
    EXPECT_TRUE((co_await conn_tx.send(std::move(*last))).has_value());
    EXPECT_TRUE(co_await tw_test::run_until([&] { return task.is_finished(); }));
  }());
}

}  // namespace
