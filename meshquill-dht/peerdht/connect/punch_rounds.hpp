#pragma once
// The client's hole punch after a handshake that calls for it: up to four PEER_HOLEPUNCH probe
// rounds through the node that relayed the handshake, each telling the server this side's NAT
// class and public addresses and learning the server's, while this side's NAT analysis fills
// with samples; then the final round (connect/final_round.hpp). A probe from the server that
// reaches our punch socket at any point ends the attempt at once ("fast mode").
//
// The pieces that decide (payloads, what a reply teaches, the veto) are plain functions, so that
// they can be checked without sockets; `holepunch` is the thin task around them.

#include <chrono>
#include <cstdint>
#include <span>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/compact_encoding/handshake_payload.hpp"
#include "meshquill-dht/compact_encoding/holepunch_payload.hpp"
#include "meshquill-dht/holepuncher/holepuncher.hpp"
#include "meshquill-dht/noise.hpp"
#include "meshquill-dht/peerdht/connect/holepunch.hpp"
#include "meshquill-dht/peerdht/connect/options.hpp"
#include "meshquill-dht/peerdht/handle.hpp"
#include "meshquill-dht/peerdht/holepunch_message.hpp"
#include "rt/random.hpp"

namespace meshquill_dht::peerdht::connect::holepunch {

// Consulted before an attempt may go on or succeed (the connect options carry it).
using HolepunchVeto = peerdht::HolepunchVeto;

inline constexpr std::chrono::seconds PUNCH_DEADLINE{30};
inline constexpr uint64_t ROUNDS = 4;
inline constexpr uint64_t ERROR_ABORTED = 1;
inline constexpr uint64_t ERROR_TRY_LATER = 3;

struct HolepunchInputs {
  std::shared_ptr<const HolepunchVeto> veto;  // none: nothing to consult
  PeerDhtHandle dht;
  HandshakeResult handshake;
  HandshakePayload server_payload;
  Ipv4Peer relay_address;  // the node that relayed the handshake; every request goes there
  Bytes32 target{};
  Ipv4Peer server_address;  // as the handshake reply gave it
  holepuncher::BindArgs bind_args;  // the socket pool; punch sockets bind on every interface
  uint32_t stream_id = 0;
};

// Finds a direct path to the server, or fails with "holepunch failed" / "holepunch aborted" /
// the error of the step that broke. Ends by the 30 s deadline at the latest.
asio::awaitable<std::expected<PunchOutcome, PeerDhtError>> holepunch(HolepunchInputs in);

// What the two rounds' payloads say.
HolepunchPayload round_payload(const nat::Nat& nat, const Ipv4Peer& remote_address, uint64_t round,
                               const Bytes32& token, const std::optional<Bytes32>& remote_token, bool punching);

// How a reply's payload error is taken.
enum class ReplyError { None, TryLater, Aborted, Other };
ReplyError reply_error(uint64_t error);

// Learns from a good reply: this side's address as the node saw it becomes a NAT sample, and the
// server's addresses replace the known ones (verified when the reply echoed `round_token`).
// Returns whether it did.
bool learn_from_reply(holepuncher::Holepuncher& puncher, const HolepunchPayload& payload,
                      const Bytes32& round_token, const std::optional<Ipv4Peer>& seen_as,
                      const Ipv4Peer& responder, const Ipv4Peer& peer_address, uint64_t round);

// The veto check: success without a callback; a refusal aborts the puncher ("holepunch aborted").
std::expected<void, PeerDhtError> check_holepunch_veto(const HolepunchVeto* veto, holepuncher::Holepuncher& puncher);

// "connected during probe rounds (fast mode)", then the outcome of the event.
PunchOutcome trace_connected_fast_mode(const HandshakeResult& handshake, const HandshakePayload& server_payload,
                                       uint32_t stream_id, holepuncher::Connected event, uint64_t round,
                                       std::string_view by);

// The reply check under the router's lock: "channel closed" for a broken lock or a handle
// without a router, the router error for a refused value.
std::expected<HolepunchReply, PeerDhtError> checked_reply(const PeerDhtHandle& dht, std::span<const uint8_t> value,
                                                          const Ipv4Peer& sent_to, const Ipv4Peer& replied_from);

// This side's address as the node saw it, when the response names one.
std::optional<Ipv4Peer> seen_as(const RpcResponse& response);

Bytes32 draw_token(rt::Random& random = rt::secure_random());

}  // namespace meshquill_dht::peerdht::connect::holepunch
