#pragma once
// The last PEER_HOLEPUNCH of a client's punch: it tells the server that this side punches now,
// then punches locally and waits for the first probe to get through, all before the attempt's
// deadline.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/holepuncher/holepuncher.hpp"
#include "meshquill-dht/peerdht/connect/punch_rounds.hpp"
#include "rt/clock.hpp"

namespace meshquill_dht::peerdht::connect::final_round {

struct FinalRoundInputs {
  Ipv4Peer verified_address;  // the server's address confirmed in the probe rounds
  rt::TimePoint deadline;
  PeerDhtHandle dht;
  HandshakeResult handshake;
  HandshakePayload server_payload;
  Ipv4Peer relay_address;
  Bytes32 target{};
  uint32_t stream_id = 0;
  holepuncher::BindArgs bind_args;
  std::array<uint8_t, 32> secret{};  // seals this round's payload and opens the reply's
  uint64_t hp_id = 0;
  std::optional<driftsock::DriftSocket> via;
  uint64_t round = 0;
  std::optional<Bytes32> remote_token;
};

asio::awaitable<std::expected<PunchOutcome, PeerDhtError>> final_round(FinalRoundInputs in,
                                                                       holepuncher::EventReceiver& events,
                                                                       holepuncher::Holepuncher& puncher);

}  // namespace meshquill_dht::peerdht::connect::final_round
