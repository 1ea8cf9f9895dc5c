#pragma once
// Helpers of the relay client's tests: a capture of diagnostic lines, and relay connections over
// an in-memory pipe whose far end the test plays.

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
#include "meshquill-dht/peerdht/relay/pair.hpp"
#include "meshquill-dht/secret_stream/session.hpp"
#include "rt/task.hpp"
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

}  // namespace relay_test
