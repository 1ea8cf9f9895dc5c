#pragma once
// The server's side of PEER_HOLEPUNCH for a client that both sides punch toward (plan 2). Each
// request of the client's probe rounds opens with the handshake's holepunch secret, teaches the
// server's puncher the client's view, triggers a fast-mode ping and LAN pings toward the client,
// starts the server's own punch once the client says it punches, and is answered with a sealed
// payload of the server's addresses. The punch itself runs in `punch_task`, which lingers a while
// when the punch could not run and always destroys its puncher at the end.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/compact_encoding/holepunch_payload.hpp"
#include "meshquill-dht/peerdht/local_peer.hpp"
#include "meshquill-dht/server/actor.hpp"

namespace meshquill_dht::server::punch {

// How long a started punch keeps its punch state alive, and how long a punch that could not run
// keeps its puncher open.
inline constexpr std::chrono::seconds PUNCH_LINGER{35};
inline constexpr uint64_t ERROR_ABORTED = 1;

// Answers one holepunch request inside the actor: an encoded PEER_HOLEPUNCH value on the
// request's one-shot, or nothing (unknown id, no secret, a payload that does not open).
asio::awaitable<void> handle_holepunch(ServerState& state, peerdht::LocalHolepunch request);

// The answer itself, with the server's firewall class already known. Starts the punch task on
// `ex` when the client punches.
std::optional<std::vector<uint8_t>> respond(ServerState& state, const peerdht::LocalHolepunch& request, Firewall own,
                                            rt::TimePoint now, const asio::any_io_executor& ex);

// The sealed abort payload (error 1) for `round`, which raises the stored round; none without a
// secret or when sealing fails.
std::optional<std::vector<uint8_t>> build_abort_reply(PunchState& punch, uint64_t round);

// The PEER_HOLEPUNCH value that carries a sealed payload back: mode 1 to a relaying node (request
// mode 2 or 3), mode 4 otherwise, with the client's address. None when it does not encode.
std::optional<std::vector<uint8_t>> encode_holepunch_reply(uint64_t request_mode, uint64_t id, const Ipv4Peer& peer,
                                                           std::vector<uint8_t> sealed);

// The client's address token: the keyed hash of its host text.
Bytes32 client_token(const Bytes32& token_key, std::string_view host);

// Where a punch task reports a punched path.
struct PunchForward {
  std::optional<EventSender> actor_events;
  std::shared_ptr<ConnectedSocket> connected_socket;
  uint64_t id = 0;
  std::optional<holepuncher::EventReceiver> events;  // the puncher's own event channel
};

// Runs the punch against the cancel signal; a punch that could not run keeps the puncher for
// `linger` (or until cancelled). The puncher is destroyed whichever way the task ends.
asio::awaitable<void> punch_task(holepuncher::Holepuncher puncher, holepuncher::BindArgs bind_args,
                                 PunchForward forward, rt::OneshotReceiver<bool> cancel, rt::Duration linger);

}  // namespace meshquill_dht::server::punch
