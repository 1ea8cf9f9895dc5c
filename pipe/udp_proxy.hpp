#pragma once
// The client's local UDP listener: one session, with a tunnel stream of its own, per source
// address; datagrams reach their session through an unbounded channel and answers go back from
// the same local socket.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "console/console.hpp"
#include "pipe/tcp_proxy.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"

namespace pipes {

using Datagram = std::vector<std::uint8_t>;

// The source text of a UDP address: host:port, an IPv6 host in brackets.
std::string endpoint_text(const asio::ip::udp::endpoint& e);

// Source address -> the sending side of its session's inbox. An entry is replaced only when its
// session has ended (its inbox is closed) and the source sends again.
class SessionMap {
 public:
  // Hands the datagram to the source's session. When there is none, or it has ended, a new inbox
  // holding the datagram is made and returned: the caller starts a session on it.
  std::optional<rt::UnboundedReceiver<Datagram>> deliver(const asio::ip::udp::endpoint& source, Datagram datagram);
  std::size_t size() const { return sessions_.size(); }

 private:
  struct Hash {
    std::size_t operator()(const asio::ip::udp::endpoint& e) const;
  };
  std::unordered_map<asio::ip::udp::endpoint, rt::UnboundedSender<Datagram>, Hash> sessions_;
};

// A datagram for the listener's socket, and where the outcome of its send goes.
struct OutgoingDatagram {
  Datagram payload;
  asio::ip::udp::endpoint to;
  rt::OneshotSender<std::error_code> sent;
};

// The listener's socket as its sessions see it. One socket must not run operations on two
// threads at once, and the listener receives on it all the time: so a session never touches the
// socket but hands each answer to the listener's task, which sends it between its receives.
class SocketSender {
 public:
  explicit SocketSender(rt::UnboundedSender<OutgoingDatagram> tx) : tx_(std::move(tx)) {}
  // Sends `payload` to `to` from the listener's socket and waits until it has been sent.
  asio::awaitable<std::expected<void, driftsock::IoError>> send_to(Datagram payload,
                                                                   asio::ip::udp::endpoint to) const;

 private:
  rt::UnboundedSender<OutgoingDatagram> tx_;
};

namespace udp_client {

inline constexpr std::size_t READ_BUFFER = 16384;

// Serves one local source: opens its tunnel stream, then writes the inbox's datagrams as frames
// and sends the stream's frames back to the source, until the inbox closes or the stream fails.
asio::awaitable<void> run(cli::Logger logger, std::string peer, asio::ip::udp::endpoint source, SocketSender socket,
                          rt::UnboundedReceiver<Datagram> inbox, ConnectOp connect);

}  // namespace udp_client

namespace udp_proxy {

inline constexpr std::size_t RECV_BUFFER = 65536;

// Binds the local UDP socket (the first IPv4 address the host gives, else the first) and starts
// the receive loop.
asio::awaitable<std::expected<Started, driftsock::IoError>> run(ClientContext ctx, std::string host,
                                                                std::uint16_t port);

asio::awaitable<void> recv_loop(std::shared_ptr<asio::ip::udp::socket> socket, StreamConnectSettings settings,
                                cli::Logger logger);

// A new connect operation for each new session.
using ConnectFactory = std::function<ConnectOp()>;
// The receive loop with its sessions' connect operations from `connect`. Every operation on the
// socket runs on the loop's task: the receives, and the sends that sessions hand over.
asio::awaitable<void> recv_loop(std::shared_ptr<asio::ip::udp::socket> socket, ConnectFactory connect,
                                cli::Logger logger);

// A sender for sessions, and the queue of what they hand over.
std::pair<SocketSender, rt::UnboundedReceiver<OutgoingDatagram>> socket_sends();
// Sends the queued datagrams one at a time until cancelled; runs where the socket's receives run.
asio::awaitable<void> serve_sends(asio::ip::udp::socket& socket, rt::UnboundedReceiver<OutgoingDatagram>& queue);

}  // namespace udp_proxy

}  // namespace pipes
