#pragma once
// The race of handshake attempts: queued candidate batches started while fewer than the limit
// run, addresses from the holder stream queued as they come, and each finished attempt settled
// by the retry class of its error. The first handshake that succeeds wins; the attempts still
// running then are dropped.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/error.hpp"
#include "meshquill-dht/peerdht/connect/holders.hpp"
#include "meshquill-dht/peerdht/connect/options.hpp"
#include "rt/task.hpp"

namespace meshquill_dht::peerdht::connect::race {

// One address tried alone, or a list tried one after the other.
using CandidateBatch = std::variant<Ipv4Peer, std::vector<Ipv4Peer>>;
using AttemptResult = std::expected<PeerHandshakeOutcome, PeerDhtError>;

struct RunningFlow {
  uint64_t id = 0;
  rt::TaskHandle<void> task;  // dropping it abandons the flow's handshake
};

struct Race {
  std::deque<CandidateBatch> queue;
  std::vector<RunningFlow> running;
  size_t limit = 2;
  PeerDhtError error = PeerDhtError::NoRelayNodes{};  // what an exhausted race reports
};

struct Continue {};
using Settled = std::variant<PeerHandshakeOutcome, PeerDhtError, Continue>;

// Removes the finished flow (the last one takes its place) and settles its result: a success
// wins, a fatal error ends the race, a retryable one becomes the race's error unless a fatal one
// is already kept.
Settled settle_attempt(Race& race, size_t index, AttemptResult result);

struct Won {
  PeerHandshakeOutcome outcome;
};
struct Failed {
  PeerDhtError error;
};
struct Exhausted {
  PeerDhtError error;
};
using RaceEnd = std::variant<Won, Failed, Exhausted>;

struct RaceResult {
  RaceEnd end;
  // The source's seen list when the race ended: the addresses it was seeded with and every one it
  // handed out. Empty for a race without a source.
  std::vector<Ipv4Peer> tried;
  size_t records_found = 0;     // final FIND_PEER replies with a value; 0 before the query ended
  // The source of a race that a handshake decided, no longer read; its query may still be running.
  std::optional<connect::holders::HolderStream> source;
};

// What every attempt of one race shares.
struct AttemptInputs {
  ConnectContext ctx;  // the phase's context: its requests go with the phase's guard
  KeyPair key_pair;
  Bytes32 server_key{};
  ConnectOptions options;
};

// Runs until a success, a fatal failure, or no batch left with the source ended.
asio::awaitable<RaceResult> race_candidates(Race race, std::optional<connect::holders::HolderStream> source,
                                            AttemptInputs inputs);

}  // namespace meshquill_dht::peerdht::connect::race
