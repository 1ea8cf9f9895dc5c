#pragma once
// A relayed stream's life after the pairing: the relay link that holds the relay session while
// the stream runs through it (and ends the stream when the relay goes away), and the move of the
// stream to a direct path between the two peers once one is known.
//
// The move keeps the stream's local id, sequence space and secret stream; only its remote
// address, remote id and socket change. The client knows the direct address from its hole
// punch; the server learns it from the first packet of the stream that reaches it from one of
// the client's known hosts (a foreign-packet hook on the stream). A move that the peer does not
// confirm within MOVE_CONFIRM_DEADLINE is undone: the stream goes back to the relay and keeps
// working there.
//
// `direct_path` (one boolean, false at first) tells the connection's owner how it went: true
// once the stream runs on the direct path and the relay has been released; closed while false
// when the relayed connection ended without having moved.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "driftsock/driftsock.hpp"
#include "meshquill-dht/peerdht/relay/pair.hpp"
#include "rt/oneshot.hpp"
#include "rt/watch.hpp"

namespace meshquill_dht::peerdht::relay {

inline constexpr std::chrono::seconds MOVE_CONFIRM_DEADLINE{10};

// The path through the relay node, to go back to when a move is not confirmed.
struct RelayPath {
  driftsock::DriftSocket socket;
  std::uint32_t remote_id = 0;
  driftsock::SocketAddr address;
};

// Where a relayed stream is to be moved.
struct DirectTarget {
  struct Known {
    driftsock::SocketAddr address;
  };
  struct Learn {
    rt::OneshotReceiver<driftsock::SocketAddr> address;
  };
  std::variant<Known, Learn> value;
};

struct MoveArgs {
  RelayPairClient client;
  std::optional<driftsock::SocketAddr> relay_address;  // the stream's remote when the move was set up
  DirectTarget target;
  driftsock::StreamControl stream;
  rt::WatchSender<bool> direct_path;
  driftsock::DriftSocket target_socket;  // the direct path runs through it
  std::uint32_t remote_id = 0;           // the peer's stream id on the direct path
  std::optional<RelayPath> back;         // none: a move that is not confirmed stays where it is
};

// The state of the server's foreign-packet hook on a relayed stream.
struct ForeignPacketHook {
  std::optional<driftsock::SocketAddr> relay_address;
  std::vector<std::string> client_hosts;  // the only hosts a move may go to
  std::mutex mutex;
  std::optional<rt::OneshotSender<driftsock::SocketAddr>> sender;  // guarded by mutex; taken once
};

// Pending until cancelled.
asio::awaitable<void> forever();
// Completes once the stream's control watch says closed, or its sender is gone.
asio::awaitable<void> wait_closed(driftsock::ControlWatch watch);
// Runs the waits side by side; the first to complete wins and the others are cancelled where
// they stand. Returns the winner's index.
asio::awaitable<std::size_t> first_of(asio::awaitable<void> a, asio::awaitable<void> b);
asio::awaitable<std::size_t> first_of(asio::awaitable<void> a, asio::awaitable<void> b, asio::awaitable<void> c);

}  // namespace meshquill_dht::peerdht::relay

namespace meshquill_dht::peerdht::relay::upgrade {

// Equal ports, and equal addresses or a loopback address on either side.
bool same_endpoint(const driftsock::SocketAddr& a, const driftsock::SocketAddr& b);

// The stream's current remote address.
std::optional<driftsock::SocketAddr> remote_of(const driftsock::StreamControl& stream);

// Completes once the relay session has ended while the stream still runs through the relay, after
// aborting the stream ("relay session ended: aborting the relayed stream"); pending for good
// otherwise.
asio::awaitable<void> abort_on_session_end(std::optional<driftsock::SocketAddr> relay_address,
                                           driftsock::StreamControl stream, rt::WatchReceiver<bool> session_end);

// The session's end (aborting the stream still on the relay) raced against the stream's close,
// then the unpair.
asio::awaitable<void> wait_relay_end(RelayPairClient client, std::optional<driftsock::SocketAddr> relay_address,
                                     driftsock::StreamControl stream);

// The relay link inside the caller's task: wait_relay_end, then `direct_path` closes.
asio::awaitable<void> hold_relay_link(RelayPairClient client, std::optional<driftsock::SocketAddr> relay_address,
                                      driftsock::StreamControl stream, rt::WatchSender<bool> direct_path);

// Lets packets that still come through the relay reach a stream that has moved off it.
void accept_relay_packets(const driftsock::StreamControl& stream, const driftsock::SocketAddr& relay_address);

// The move proper: true when the stream runs on the direct path and the peer has been heard
// there. A move not confirmed in time (or failing once under way) goes back to `back`.
asio::awaitable<bool> switch_path(DirectTarget target, driftsock::StreamControl stream,
                                  driftsock::DriftSocket target_socket, std::uint32_t remote_id,
                                  std::optional<RelayPath> back);

// The move wrapped in the relay link: completes when the stream has closed after a successful
// move (the relay released, `direct_path` true), or when the relay link it fell back to ended.
asio::awaitable<void> move_to_direct_path(MoveArgs args);

// The server's hook: true for the relay's packets and for those of the client's known hosts (the
// first of which names the address to move to); false for anyone else.
bool on_foreign_packet(ForeignPacketHook& hook, const driftsock::SocketAddr& source);

// Installs the hook on the stream, spawns the move with a learned target and returns the
// receiver of the connection's `direct_path`.
rt::WatchReceiver<bool> spawn_server_upgrade(const asio::any_io_executor& ex, driftsock::StreamControl stream,
                                             RelayPairClient client, std::uint32_t remote_id,
                                             driftsock::DriftSocket target_socket, std::optional<RelayPath> back,
                                             std::vector<std::string> client_hosts);

}  // namespace meshquill_dht::peerdht::relay::upgrade

namespace meshquill_dht::peerdht::relay::pair {

// True once `ended` is true; a watch that closes without it never completes. False only when the
// wait was cancelled.
asio::awaitable<bool> wait_session_end(rt::WatchReceiver<bool> session_end);

}  // namespace meshquill_dht::peerdht::relay::pair

namespace meshquill_dht::peerdht::relay::link {

// The relay link as a task of its own, for a relayed stream that no punch may move.
asio::awaitable<void> run(RelayPairClient client, std::optional<driftsock::SocketAddr> relay_address,
                          driftsock::StreamControl stream, rt::WatchSender<bool> direct_path);

}  // namespace meshquill_dht::peerdht::relay::link
