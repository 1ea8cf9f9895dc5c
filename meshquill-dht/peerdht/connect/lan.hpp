#pragma once
// The LAN dial and its race against the hole punch. A server behind the same NAT as the client
// advertises addresses on the client's own network; when one of them answers, the connection can
// run straight over the LAN, without punching or a relay.
//
// The dial tries the candidates one after the other, 2 s each, probing every candidate in two ways
// at once: from a punch socket of its own (the server's passive puncher reflects the 1-byte
// probes) and through the DHT node (any reply to a plain DHT request). The puncher's answer is
// preferred when both are in together.
//
// The race runs the dial beside the client's hole punch and looks at the dial first: an outcome of
// the dial wins, even when the punch finished in the same turn; a dial without an answer leaves the
// punch to finish on its own; a punch that fails leaves the dial running, and only when the dial
// finds nothing either does the punch's error come out.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/error.hpp"
#include "meshquill-dht/compact_encoding/handshake_payload.hpp"
#include "meshquill-dht/noise.hpp"
#include "meshquill-dht/peerdht/connect/holepunch.hpp"
#include "meshquill-dht/peerdht/connect/punch_rounds.hpp"
#include "meshquill-dht/peerdht/lan_probe.hpp"

namespace meshquill_dht::peerdht::connect::lan {

// How long one candidate is probed.
inline constexpr std::chrono::seconds CANDIDATE_TIME{2};

// What the dial reads of the handshake it follows: the candidates, probed in this order; the
// server's class for the prober's puncher; and the handshake data that a found path carries on.
struct LanDialContext {
  std::vector<Ipv4Peer> candidates;
  Firewall remote_firewall = Firewall::Unknown;
  HandshakeResult handshake;
  HandshakePayload server_payload;
  uint32_t stream_id = 0;
};

// The dial's context for the handshake that a punch is about to follow.
LanDialContext dial_context(const connect::holepunch::HolepunchInputs& punch, std::vector<Ipv4Peer> candidates);

using PunchResult = std::expected<PunchOutcome, PeerDhtError>;

// The first answer of one candidate within 2 s: the puncher's probe, else the node's; none when
// both gave up or the time ran out.
asio::awaitable<std::optional<lan_probe::LanAnswer>> probe_candidate(lan_probe::LanProber& prober, Ipv4Peer candidate);

// The path to the first candidate that answers; none when none did or no prober could be made.
asio::awaitable<std::optional<PunchOutcome>> lan_dial(PeerDhtHandle dht, LanDialContext ctx,
                                                      holepuncher::BindArgs bind_args);

// The race of a dial against a punch, with the dial first (see above). Both are dropped before
// the result comes back.
asio::awaitable<PunchResult> race(asio::awaitable<std::optional<PunchOutcome>> lan, asio::awaitable<PunchResult> punch);

// The path decision's direct path through NATs: the punch alone when there is no LAN candidate,
// else the race of the dial against it.
asio::awaitable<PunchResult> race_lan_and_punch(connect::holepunch::HolepunchInputs punch,
                                                std::vector<Ipv4Peer> lan_candidates);

// Two sides, each true when it has an answer; which one decided. The first side is looked at
// first, also when both have an answer in the same turn; a side without an answer leaves the other
// to run on alone, and when neither has one the race ends at once. The loser is cancelled and has
// ended when this returns.
enum class Winner { First, Second, Neither };
asio::awaitable<Winner> first_answer(asio::awaitable<bool> first, asio::awaitable<bool> second);

// The candidates as the dial's trace shows them.
std::string candidates_text(const std::vector<Ipv4Peer>& candidates);

}  // namespace meshquill_dht::peerdht::connect::lan
