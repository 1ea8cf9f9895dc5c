#pragma once
// The node's I/O state: requests in flight, the send queue and window, token secrets, the
// transaction-id counter and the counters. A plain value owned by the node's I/O loop; nothing
// here touches a socket, a timer or the clock. Every operation that needs the time takes `now`,
// and every datagram leaves through the injected sink, which the I/O loop points at the node's
// client and server sockets (or at the explicit socket a request carries).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driftsock/error.hpp"
#include "driftsock/native/addr.hpp"
#include "driftsock/native/socket_handle.hpp"
#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/error.hpp"
#include "meshquill-dht/io/window.hpp"
#include "meshquill-dht/routing_table.hpp"

namespace meshquill_dht::io {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using driftsock::native::DriftSocket;
using driftsock::native::SocketAddr;

// Which of the node's two sockets a request goes out on or a datagram arrived on.
enum class SocketKind : uint8_t { Client = 0, Server = 1 };
std::string_view debug_name(SocketKind kind) noexcept;  // "Client", "Server"

// Who created an in-flight request; cancelled together with cancel_owner.
struct RequestOwner {
  enum class Kind : uint8_t { Query, Session };
  Kind kind = Kind::Session;
  uint64_t id = 0;

  static RequestOwner query(uint64_t id) { return {Kind::Query, id}; }
  static RequestOwner session(uint64_t id) { return {Kind::Session, id}; }
  std::string debug() const;  // Query(3), Session(7)
  friend bool operator==(const RequestOwner&, const RequestOwner&) = default;
};
std::string debug_owner(const std::optional<RequestOwner>& owner);  // None, Some(Session(7))

// One request waiting for its response.
struct InflightRequest {
  std::optional<RequestOwner> owner;
  Ipv4Peer to;                     // destination as handed in
  std::vector<uint8_t> datagram;   // the encoded request, sent unchanged on every try
  Instant deadline{};              // when the current try counts as lost
  Instant created_at{};
  Duration timeout{};              // allowed per try
  SocketAddr address;              // `to`, parsed once
  uint64_t command = 0;
  std::optional<DriftSocket> explicit_socket;  // every try goes out on it when present
  uint32_t sends = 0;
  uint32_t retry_limit = 0;        // re-sent while sends <= retry_limit
  uint16_t tid = 0;
  bool internal = false;
  std::optional<Bytes32> target;
  std::optional<Bytes32> expected_id;  // not sent; removed from the table when the request fails
  SocketKind socket_kind = SocketKind::Client;
};

// One datagram to put on the wire: on `via` when given, else on the node's socket of `kind`.
struct OutgoingDatagram {
  std::span<const uint8_t> bytes;
  const SocketAddr& to;
  SocketKind kind;
  const DriftSocket* via;
};
// Success means the send was started (fire and forget), as the transport reports it.
using SendResult = std::expected<void, driftsock::IoError>;
using DatagramSink = std::function<SendResult(const OutgoingDatagram&)>;

// Fills its argument with random bytes; the default is the system's secure source. Tests pass a
// seeded one so that transaction ids and token secrets repeat.
using RandomSource = std::function<void(std::span<uint8_t>)>;
RandomSource system_random();

// The two secrets behind request tokens; made on first use, rotated every 10 fast ticks.
struct TokenSecrets {
  std::array<Bytes32, 2> secret{};
  bool ready = false;

  TokenSecrets() = default;
  TokenSecrets(const TokenSecrets&) = delete;
  TokenSecrets& operator=(const TokenSecrets&) = delete;
  ~TokenSecrets();
};

struct IoConfig {
  std::shared_ptr<SharedRoutingTable> table;
  DatagramSink sink;
  uint32_t max_window = 80;
  bool firewalled = true;
  bool ephemeral = false;
  RandomSource random;  // empty: system_random()
};

struct IoState {
  explicit IoState(IoConfig config);
  IoState(const IoState&) = delete;
  IoState& operator=(const IoState&) = delete;

  std::vector<InflightRequest> inflight;  // removal swaps the last entry into the gap
  std::deque<uint16_t> send_queue;        // tids created while the window was full, oldest first
  std::shared_ptr<std::atomic<uint64_t>> sent_bytes = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> received_bytes = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<SharedRoutingTable> table;
  SendWindow window;
  uint64_t inflight_count = 0;
  uint64_t created = 0;
  uint64_t responses = 0;
  uint64_t timeouts = 0;
  uint64_t retries = 0;
  uint64_t cancelled = 0;
  uint32_t token_countdown = 10;
  uint16_t next_tid = 0;  // random at creation
  TokenSecrets tokens;
  bool firewalled = true;  // requests leave on the client socket and carry no own id while set
  bool ephemeral = false;  // the own id is never sent while set
  bool suspended = false;  // no requests, no replies, incoming datagrams dropped
  DatagramSink sink;
  RandomSource random;

  // Index of the first in-flight entry with this tid.
  std::optional<size_t> find_inflight(uint16_t tid) const noexcept;
  // The earliest deadline in flight (a linear scan), none when nothing is in flight.
  std::optional<Instant> earliest_deadline() const noexcept;
  // The next transaction id from the counter, skipping ids still in flight or queued, so that a
  // response can only ever complete the request it answers. None only when all 65536 are taken.
  std::optional<uint16_t> take_tid();
  // Takes entry `index` out of the in-flight list; the last entry moves into its place.
  InflightRequest take_inflight_at(size_t index);
  // One entry left the in-flight list: its window unit and its count go.
  void release_one() noexcept;
  // Hands a datagram to the sink and counts its bytes when the send started.
  SendResult send(std::span<const uint8_t> bytes, const SocketAddr& to, SocketKind kind,
                  const DriftSocket* via);
  // The own id, read under the table's lock.
  Bytes32 own_id() const;
};

// Shutdown: every request in flight is dropped unanswered, giving back its window unit and count.
void drop_inflight_for_shutdown(IoState& io);

// The socket address that the text host, ":", port names: dotted IPv4 (no leading zeros), or an
// IPv6 address in square brackets with an optional numeric "%scope".
std::expected<SocketAddr, AddrParseError> parse_socket_addr(std::string_view host, uint16_t port);

// Host text and port of an IPv4 socket address; none for IPv6.
std::optional<Ipv4Peer> ipv4_peer_of(const SocketAddr& address);

// A debug form as a diagnostic field: written as it is, not quoted like a text.
struct DebugField {
  std::string text;
};

}  // namespace meshquill_dht::io

template <>
struct fmt::formatter<meshquill_dht::io::DebugField> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const meshquill_dht::io::DebugField& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(d.text, ctx);
  }
};
template <>
struct fmt::formatter<meshquill_dht::io::SocketKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(meshquill_dht::io::SocketKind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(meshquill_dht::io::debug_name(k), ctx);
  }
};
