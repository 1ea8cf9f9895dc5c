/*
 * Keeps the books on requests in flight and turns address text into socket addresses and back. A
 * request gets its tid from a wrapping counter and stays in the in-flight list until it is looked
 * up by tid and taken out by index; its window unit and count are given back by a separate call.
 * Datagrams leave through one send function, which hands them to the injected sink and adds up the
 * bytes. Nothing here locks the list, the queue or the plain counters, so calls on one state must
 * not overlap.
 */
#include "meshquill-dht/io/state.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <sodium.h>

#include "diag/diag.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/ip_text.hpp"

namespace meshquill_dht::io {

std::string_view debug_name(SocketKind kind) noexcept {
  return kind == SocketKind::Server ? "Server" : "Client";
}

std::string RequestOwner::debug() const {
  return fmt::format("{}({})", kind == Kind::Query ? "Query" : "Session", id);
}

std::string debug_owner(const std::optional<RequestOwner>& owner) {
  return owner ? fmt::format("Some({})", owner->debug()) : std::string("None");
}

RandomSource system_random() {
  return [](std::span<uint8_t> out) { crypto::random_bytes(out); };
}

// The size spans the whole array, so both secrets are wiped. sodium_memzero is used because a
// plain memset on memory about to die may be optimised away.
TokenSecrets::~TokenSecrets() { sodium_memzero(secret.data(), sizeof(secret)); }

IoState::IoState(IoConfig config)
    : table(std::move(config.table)),
      window(config.max_window),
      firewalled(config.firewalled),
      ephemeral(config.ephemeral),
      sink(std::move(config.sink)),
      random(config.random ? std::move(config.random) : system_random()) {
  std::array<uint8_t, 2> start{};
  // Runs in the body, when the member source is already set. The bytes join low first: 0x34, 0x12
  // start the counter at 0x1234.
  random(start);
  next_tid = uint16_t(start[0] | (start[1] << 8));
}

std::optional<size_t> IoState::find_inflight(uint16_t tid) const noexcept {
  for (size_t i = 0; i < inflight.size(); ++i)
    if (inflight[i].tid == tid) return i;
  return std::nullopt;
}

std::optional<Instant> IoState::earliest_deadline() const noexcept {
  std::optional<Instant> earliest;
  for (const auto& r : inflight)
    if (!earliest || r.deadline < *earliest) earliest = r.deadline;
  return earliest;
}

std::optional<uint16_t> IoState::take_tid() {
  // The 16-bit counter wraps from 65535 to 0, so 65536 tries visit each id exactly once.
  for (uint32_t tries = 0; tries <= 0xffff; ++tries) {
    const uint16_t tid = next_tid++;
    // A queued tid can outlive its request. Handing it out again would let the stale queue entry
    // stand for the new request.
    const bool queued = std::find(send_queue.begin(), send_queue.end(), tid) != send_queue.end();
    if (!queued && !find_inflight(tid)) return tid;
  }
  return std::nullopt;
}

// The index must be in range. Order is not kept: taking 1 from A, B, C, D leaves A, D, C, so a
// loop that removes entries must look at the same index again. Window and count stay as they are
// until release_one is called.
InflightRequest IoState::take_inflight_at(size_t index) {
  InflightRequest taken = std::move(inflight[index]);
  // Skipped for the last entry, which would otherwise be moved onto itself.
  if (index + 1 != inflight.size()) inflight[index] = std::move(inflight.back());
  inflight.pop_back();
  return taken;
}

void IoState::release_one() noexcept {
  window.release();
  // The count is unsigned: without the test, a release at 0 would wrap to a huge number.
  if (inflight_count > 0) --inflight_count;
}

SendResult IoState::send(std::span<const uint8_t> bytes, const SocketAddr& to, SocketKind kind,
                         const DriftSocket* via) {
  SendResult sent = sink(OutgoingDatagram{bytes, to, kind, via});
  // Relaxed order is enough for a running total that publishes no other data.
  if (sent) sent_bytes->fetch_add(bytes.size(), std::memory_order_relaxed);
  return sent;
}

Bytes32 IoState::own_id() const { return table->own_id(); }

void drop_inflight_for_shutdown(IoState& io) {
  // Entries are cleared only after the loop, which keeps its iterators valid. The send queue is
  // not touched.
  for (const auto& request : io.inflight) {
    io.release_one();
    DIAG_DEBUG("meshquill_dht::io::state", "destroy: dropping inflight request", diag::f("tid", request.tid));
  }
  io.inflight.clear();
}

namespace {

// Dotted IPv4 as socket addresses are written: four decimal octets, no sign, no leading zeros.
std::optional<ip_text::Ipv4Octets> parse_strict_ipv4(std::string_view text) {
  ip_text::Ipv4Octets out{};
  size_t part = 0;
  size_t pos = 0;
  while (true) {
    // A missing dot (npos) becomes the end of the text, so the last part is cut like the others.
    // "1.2.3." gives an empty fourth part and is refused.
    const size_t dot = std::min(text.find('.', pos), text.size());
    const auto digits = text.substr(pos, dot - pos);
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 255) return std::nullopt;
    out[part++] = uint8_t(value);
    if (dot == text.size()) break;
    // Stops a fifth part before it could be written past the array.
    if (part == 4) return std::nullopt;
    pos = dot + 1;
  }
  if (part != 4) return std::nullopt;
  return out;
}

}  // namespace

std::expected<SocketAddr, AddrParseError> parse_socket_addr(std::string_view host, uint16_t port) {
  const AddrParseError error{AddrParseError::Kind::Socket};
  SocketAddr addr;
  addr.port = port;
  if (!host.empty() && host.front() == '[') {
    // This also refuses a lone "[", for which size() - 2 below would wrap.
    if (host.back() != ']') return std::unexpected(error);
    auto inner = host.substr(1, host.size() - 2);
    if (const size_t pct = inner.find('%'); pct != std::string_view::npos) {
      const auto scope = inner.substr(pct + 1);
      // "[fe80::1%3]" gives scope 3 and leaves "fe80::1" for the address parser.
      const auto [end, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), addr.scope_id);
      if (scope.empty() || ec != std::errc() || end != scope.data() + scope.size()) return std::unexpected(error);
      inner = inner.substr(0, pct);
    }
    const auto v6 = ip_text::parse_ipv6(inner);
    if (!v6) return std::unexpected(error);
    addr.ip.v6 = true;
    addr.ip.bytes = *v6;
    return addr;
  }
  const auto v4 = parse_strict_ipv4(host);
  if (!v4) return std::unexpected(error);
  std::copy(v4->begin(), v4->end(), addr.ip.bytes.begin());
  return addr;
}

std::optional<Ipv4Peer> ipv4_peer_of(const SocketAddr& address) {
  if (address.is_v6()) return std::nullopt;
  return Ipv4Peer{ip_text::format_ipv4({address.ip.bytes[0], address.ip.bytes[1], address.ip.bytes[2],
                                        address.ip.bytes[3]}),
                  address.port};
}

}  // namespace meshquill_dht::io
