/*
 * Turns a bootstrap entry into an address text, with string parsing kept apart from the coroutines
 * that may wait. resolve_bootstrap_node takes the cheapest source that works: a literal host at
 * once, then a literal fallback that the probe confirms, then a name look-up. The look-up runs
 * getaddrinfo on the blocking pool, so the awaiting thread stays free. Failures come back as an
 * empty optional, and a resolver error is also logged as a warning.
 */
#include "meshquill-dht/query/helpers.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <variant>

#include <fmt/format.h>

#include "diag/diag.hpp"
#include "meshquill-dht/io/state.hpp"
#include "meshquill-dht/ip_text.hpp"
#include "rt/blocking.hpp"

namespace meshquill_dht::query::helpers {

namespace {

constexpr const char* kTarget = "meshquill_dht::query::helpers";

// The plus is stripped by hand because from_chars does not accept one. "+80" gives 80, "++80"
// fails in the digit loop, "70000" fails the range test, and a run of digits too long for unsigned
// fails through ec. Port 0 is accepted.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// What the blocking look-up hands back: the first IPv4 address, none, or the resolver's error.
struct LookupError {
  std::string text;
};
using LookupOutcome = std::variant<std::optional<std::string>, LookupError>;

LookupOutcome blocking_lookup(const std::string& host, uint16_t port) {
  addrinfo hints{};
  // Both address families are requested, so a name with IPv6 addresses alone succeeds here and
  // ends as an empty result, not as a LookupError.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return LookupError{rc == EAI_SYSTEM ? std::string("system error") : std::string(::gai_strerror(rc))};
  std::optional<std::string> found;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
      found = text;
      // Leaves the loop instead of returning, so that the list is still freed below.
      break;
    }
  }
  ::freeaddrinfo(list);
  return found;
}

asio::awaitable<bool> answer_false(std::string, uint16_t) { co_return false; }

}  // namespace

std::optional<std::pair<std::string, uint16_t>> parse_bootstrap_node(std::string_view entry) {
  // Searching from the end keeps the colons of an IPv6 host out of the port. For "a@b:4000" the
  // port is 4000 and the host is "a"; the name "b" is dropped.
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(entry.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = entry.substr(0, colon);
  if (auto at = host.find('@'); at != std::string_view::npos) host = host.substr(0, at);
  return std::pair{std::string(host), *port};
}

bool is_literal_ip(std::string_view host) {
  return io::parse_socket_addr(host, 0).has_value() || ip_text::parse_ipv6(host).has_value();
}

Probe unreachable_probe() { return answer_false; }

// Takes its arguments by value because the coroutine still needs them after it has been suspended.
asio::awaitable<std::optional<std::string>> resolve_bootstrap_node(std::string entry, Probe probe) {
  const auto colon = entry.rfind(':');
  if (colon == std::string::npos) co_return std::nullopt;
  auto port = parse_port(std::string_view(entry).substr(colon + 1));
  if (!port) co_return std::nullopt;
  const std::string host_part = entry.substr(0, colon);
  std::string name = host_part;
  if (auto at = host_part.find('@'); at == std::string::npos) {
    if (is_literal_ip(host_part)) co_return fmt::format("{}:{}", host_part, *port);
  } else {
    const std::string fallback = host_part.substr(0, at);
    name = host_part.substr(at + 1);
    // A fallback that is not a literal address is passed over without a probe. It is never looked
    // up itself: only the part after the '@' goes to name resolution.
    if (is_literal_ip(fallback)) {
      const bool answers = co_await probe(fallback, *port);
      if (answers) co_return fmt::format("{}:{}", fallback, *port);
    }
  }
  auto found = co_await lookup_bootstrap_host(name, *port);
  if (!found) co_return std::nullopt;
  co_return fmt::format("{}:{}", found->first, found->second);
}

asio::awaitable<std::optional<std::pair<std::string, uint16_t>>> lookup_bootstrap_host(std::string host,
                                                                                      uint16_t port) {
  // The job holds its own copies, so the pool thread does not touch this coroutine's frame.
  auto job = [host, port] { return blocking_lookup(host, port); };
  auto done = co_await rt::spawn_blocking(std::move(job));
  if (!done) co_return std::nullopt;  // cancelled, or the runtime is shutting down
  LookupOutcome& outcome = *done;
  if (auto* err = std::get_if<LookupError>(&outcome)) {
    DIAG_WARN(kTarget, "DNS resolution failed for bootstrap node", diag::f("hostname", host), diag::f("err", err->text));
    co_return std::nullopt;
  }
  auto& address = std::get<0>(outcome);
  // The resolver worked but gave no IPv4 address, which is not logged.
  if (!address) co_return std::nullopt;
  DIAG_DEBUG(kTarget, "resolved bootstrap node via DNS", diag::f("hostname", host),
             diag::f("addr", fmt::format("{}:{}", *address, port)));
  co_return std::pair{*address, port};
}

}  // namespace meshquill_dht::query::helpers
