#pragma once
// A completed Noise exchange between two fresh key pairs, and two secret streams established with
// it over a connected pair of Drift streams on 127.0.0.1.

#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/noise.hpp"
#include "meshquill-dht/secret_stream/session.hpp"
#include "rt/runtime.hpp"
#include "support/drift_pair.hpp"

namespace tw_test {

struct NoiseKeys {
  meshquill_dht::HandshakeResult initiator;
  meshquill_dht::HandshakeResult responder;
};

NoiseKeys noise_handshake();

struct SecretPair {
  meshquill_dht::SecretStream a;  // the initiator
  meshquill_dht::SecretStream b;
  DriftPair sockets;              // the streams' sockets, kept open
};

// The states of the pair's Drift streams, for settle() once the streams are gone.
std::vector<driftsock::native::stream::SharedState> drift_states(const DriftPair& p);

// Nothing when either side fails to establish.
asio::awaitable<std::optional<SecretPair>> secret_pair(rt::Runtime& rt, const NoiseKeys& keys);

}  // namespace tw_test
