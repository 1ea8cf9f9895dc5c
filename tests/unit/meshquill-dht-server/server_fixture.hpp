#pragma once
// What the server tests on the loopback test network share: the captured diagnostic lines (with
// the test clock's time of each), a runtime on a manual test clock around a test network, and a
// server started (and listening) on one of its nodes.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/peerdht/handle.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/server/handle.hpp"
#include "rt/runtime.hpp"
#include "support/run_until.hpp"
#include "support/testnet.hpp"

namespace server_test {

using namespace meshquill_dht;
using namespace std::chrono_literals;
using tidewisp::testing::TestNet;

// The server's diagnostic lines, as written.
struct Lines {
  std::mutex m;
  std::vector<std::string> all;
  std::vector<rt::TimePoint> at;  // the test clock's time of each line
  size_t count(std::string_view a, std::string_view b = {}) {
    std::lock_guard lk(m);
    size_t n = 0;
    for (const auto& l : all)
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) ++n;
    return n;
  }
  // When the lines that hold `a` were written, in order.
  std::vector<rt::TimePoint> times(std::string_view a) {
    std::lock_guard lk(m);
    std::vector<rt::TimePoint> out;
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].find(a) != std::string::npos) out.push_back(at[i]);
    return out;
  }
  std::vector<std::string> matching(std::string_view a) {
    std::lock_guard lk(m);
    std::vector<std::string> out;
    for (const auto& l : all)
      if (l.find(a) != std::string::npos) out.push_back(l);
    return out;
  }
};

struct Fixture {
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  Fixture() {
    diag::install(diag::Filter::parse("meshquill_dht::server=debug"),
                  diag::Options{.colour = false, .writer = [l = lines, c = clock](std::string_view line) {
                                  std::lock_guard lk(l->m);
                                  l->all.emplace_back(line);
                                  l->at.push_back(c->now());
                                }});
  }
  ~Fixture() { diag::reset(); }

  // The body alone on the runtime, without a network.
  template <class F>
  void run_alone(F body) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
    runtime.block_on(body());
  }

  template <class F>
  void run(F body, size_t nodes = 6) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
    runtime.block_on([&]() -> asio::awaitable<void> {
      const tidewisp::testing::TestNetOptions options{.nodes = nodes, .host = "127.0.0.1"};
      TestNet net = co_await tidewisp::testing::start_testnet(options);
      co_await body(net);
      co_await tidewisp::testing::stop_testnet(net);
    }());
  }
};

// Lets the runtime run (datagrams travel through the kernel) until `done` holds.
template <class P>
inline asio::awaitable<bool> until(P done, int turns = 200000) {
  return tw_test::run_until(std::move(done), turns);
}

inline peerdht::PeerDhtHandle handle_of(const TestNet& net, size_t i) {
  return peerdht::PeerDhtHandle{rpc::RpcHandle::of(net.nodes.at(i)), net.services.at(i).router,
                                net.services.at(i).local};
}

struct Server {
  std::shared_ptr<server::ServerShared> shared;
  server::IncomingReceiver incoming;
  KeyPair key;
  Bytes32 target{};
  std::vector<HolepunchRelay> relays;
  size_t node = 0;
};

// `connect`: the node's shared connect context (its relay cache and held sockets); none: the
// server makes its own.
inline asio::awaitable<Server> listening_server(TestNet& net, size_t node, server::ServerOptions options = {},
                                                bool listen = true,
                                                std::optional<peerdht::ConnectContext> connect = std::nullopt) {
  Server s;
  s.node = node;
  s.key = KeyPair::from_seed(std::array<uint8_t, 32>{static_cast<uint8_t>(40 + node)});
  s.target = crypto::hash32(s.key.public_key);
  auto [tx, rx] = server::incoming_channel();
  s.incoming = std::move(rx);
  auto local = std::move(*net.services.at(node).local_requests);
  net.services.at(node).local_requests.reset();
  s.shared = co_await server::start(handle_of(net, node), std::move(local), s.key, std::move(options), std::move(tx),
                                   std::move(connect));
  if (listen) {
    auto relays = co_await server::handle::listen(s.shared, s.key);
    EXPECT_TRUE(relays.has_value());
    if (relays) s.relays = std::move(*relays);
    // The actor has taken the relays once it answers a later command (the local channel is
    // another source: without this a handed-over request could come first).
    auto held = co_await server::handle::current_relays(s.shared->commands);
    EXPECT_EQ(held, s.relays);
  }
  co_return s;
}

}  // namespace server_test
