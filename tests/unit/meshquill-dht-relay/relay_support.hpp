#pragma once
// Helpers of the relay client's tests: a capture of diagnostic lines, relay connections over an
// in-memory pipe, and the relay's end of such a connection, played by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/this_coro.hpp>

#include "diag/diag.hpp"
#include "driftsock/driftsock.hpp"
#include "meshquill-dht/chanmux.hpp"
#include "meshquill-dht/pair_relay/messages.hpp"
#include "meshquill-dht/peerdht/relay/pair.hpp"
#include "meshquill-dht/secret_stream/session.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
#include "support/event_log.hpp"
#include "unit/meshquill-dht-stream/stream_support.hpp"

namespace relay_test {

// The relay code's events, for the tests that check them.
class EventLog : public tw_test::EventLog {
 public:
  explicit EventLog(const char* filter =
                        "meshquill_dht::chanmux=debug,meshquill_dht::peerdht::relay=debug,meshquill_dht::pair_relay=debug")
      : tw_test::EventLog(filter) {}
};

// Two secret streams over an in-memory pipe: `client` (the initiator) and `relay`.
struct PipeStreams {
  stream_test::Pipe pipe;  // lanes only; the ends belong to the streams
  std::optional<meshquill_dht::SecretStream> client;
  std::shared_ptr<meshquill_dht::SecretStream> relay;
};

inline asio::awaitable<PipeStreams> pipe_streams(std::size_t capacity = 64 * 1024) {
  using namespace meshquill_dht;
  auto ex = co_await asio::this_coro::executor;
  const auto hs = stream_test::noise_handshake();
  PipeStreams out;
  out.pipe = stream_test::make_pipe(ex, capacity);
  auto a = co_await SecretStream::establish(std::move(out.pipe.a), hs.initiator, true);
  auto b = co_await SecretStream::establish(std::move(out.pipe.b), hs.responder, false);
  if (!a || !b) throw std::runtime_error("establish failed");
  out.client.emplace(std::move(*a));
  out.relay = std::make_shared<SecretStream>(std::move(*b));
  co_return out;
}

struct Reply {
  std::uint32_t type;
  meshquill_dht::chanmux::Bytes payload;
};

// What the played relay saw of its session.
struct FarLog {
  std::vector<meshquill_dht::chanmux::ChannelEvent::Message> messages;
  bool closed = false;                                // its channel got Closed
  std::optional<meshquill_dht::chanmux::RunEnd> end;  // how its session ended
};

enum class After {
  Listen,     // go on taking events until the channel or the session ends
  Close,      // close the channel at once
  HangUp,     // end the whole session
  GoDeaf,     // stop reading, keep the connection
};

// The relay's side of one connection: opens the pairing-relay channel and answers the first
// Pair request with `replies`.
// GoDeaf waits for `deaf` first and tells `deaf_done` once it no longer reads.
inline asio::awaitable<FarLog> play_relay(std::shared_ptr<meshquill_dht::SecretStream> stream,
                                          meshquill_dht::Bytes32 channel_id, std::vector<Reply> replies, After after,
                                          rt::WatchReceiver<bool> deaf = {},
                                          std::shared_ptr<rt::WatchSender<bool>> deaf_done = nullptr) {
  using namespace meshquill_dht;
  using chanmux::ChannelEvent;
  auto ex = co_await asio::this_coro::executor;
  FarLog log;
  auto [handle, commands] = chanmux::session();
  auto keep = stream;
  auto runner = rt::spawn(ex, chanmux::run(std::move(stream), std::move(commands)));
  {
    auto channel = co_await handle.open_channel(std::string(pair_relay::PROTOCOL),
                                                chanmux::Bytes(channel_id.begin(), channel_id.end()));
    if (channel) {
      bool answered = false;
      for (;;) {
        auto event = co_await channel->next_event();
        if (!event) break;
        if (event->get_if<ChannelEvent::Closed>()) {
          log.closed = true;
          break;
        }
        const auto* m = event->get_if<ChannelEvent::Message>();
        if (!m) continue;
        log.messages.push_back(*m);
        if (answered || m->type != pair_relay::PAIR) continue;
        answered = true;
        for (Reply& r : replies) {
          auto sent = co_await channel->send(r.type, std::move(r.payload));
          EXPECT_TRUE(sent);
        }
        if (after == After::Close) channel->close();
        if (after == After::HangUp) break;
        if (after == After::GoDeaf) {
          const auto on = [](bool v) { return v; };
          (void)co_await deaf.wait_for(on);
          (void)co_await runner.abort_and_wait();
          deaf_done->send(true);
          (void)co_await rt::sleep(std::chrono::hours(1));
          co_return log;
        }
      }
    }
  }
  { auto drop = std::move(handle); }
  keep.reset();
  auto end = co_await runner.join();
  if (end) log.end = *end;
  co_return log;
}

}  // namespace relay_test
