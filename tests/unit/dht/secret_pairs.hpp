#pragma once
// Two pairs of secret streams over Drift streams on 127.0.0.1, made with the same Noise keys, for
// tests that need two established connections.

#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "support/secret_pair.hpp"

namespace dht_test {

struct TwoSecretPairs {
  tw_test::SecretPair first;
  tw_test::SecretPair second;
  // The four Drift streams' states, for settle() once the streams are gone.
  std::vector<driftsock::native::stream::SharedState> states;
};

// None (and a failure recorded) when either pair fails to establish.
inline asio::awaitable<std::optional<TwoSecretPairs>> two_secret_pairs(rt::Runtime& runtime) {
  const auto keys = tw_test::noise_handshake();
  auto first = co_await tw_test::secret_pair(runtime, keys);
  auto second = co_await tw_test::secret_pair(runtime, keys);
  EXPECT_TRUE(first && second);
  if (!first || !second) co_return std::nullopt;
  auto states = tw_test::drift_states(first->sockets);
  for (auto& st : tw_test::drift_states(second->sockets)) states.push_back(st);
  co_return TwoSecretPairs{std::move(*first), std::move(*second), std::move(states)};
}

}  // namespace dht_test
