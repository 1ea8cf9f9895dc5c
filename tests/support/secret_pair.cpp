/*
 * Builds an authenticated pair of secret streams for tests. noise_handshake runs both sides of the
 * exchange in memory, and secret_pair then uses the two results to open one stream on each end of
 * a Drift pair.
 */
#include "support/secret_pair.hpp"

#include "meshquill-dht/crypto.hpp"

namespace tw_test {

NoiseKeys noise_handshake() {
  using namespace meshquill_dht;
  const KeyPair client = KeyPair::generate();
  const KeyPair server = KeyPair::generate();
  // The initiator must hold the responder's public key up front; the responder learns the client's
  // from the exchange.
  auto init = noise::HandshakeState::new_initiator(client, server.public_key);
  auto resp = noise::HandshakeState::new_responder(server);
  const std::uint8_t payload[] = {1, 2, 3, 4};
  (void)resp.read_raw(*init.write_raw(payload));
  (void)init.read_raw(*resp.write_raw(payload));
  return NoiseKeys{*init.finalize(), *resp.finalize()};
}

asio::awaitable<std::optional<SecretPair>> secret_pair(rt::Runtime& rt, const NoiseKeys& keys) {
  using namespace meshquill_dht;
  DriftPair p = make_pair(rt);
  // The responder starts only after this returns, so establish must not wait for bytes from the
  // peer here.
  auto a = co_await SecretStream::establish(secret_stream::make_transport(std::move(*p.a)), keys.initiator, true);
  auto b = co_await SecretStream::establish(secret_stream::make_transport(std::move(*p.b)), keys.responder, false);
  if (!a || !b) co_return std::nullopt;
  co_return SecretPair{std::move(*a), std::move(*b), std::move(p)};
}

std::vector<driftsock::native::stream::SharedState> drift_states(const DriftPair& p) {
  return {p.control_a->state(), p.control_b->state()};
}

}  // namespace tw_test
