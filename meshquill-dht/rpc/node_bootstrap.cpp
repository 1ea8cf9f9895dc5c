/*
 * Keeps the node supplied with addresses to start queries from. At start-up resolve_initial turns
 * the configured entries into a BootstrapBook; after that seed_query offers the book's addresses
 * to queries that know too few nodes and, when entries are due, spawns re_resolve in the
 * background. That task does not touch the node: it sends its pairs over a channel, and
 * apply_resolutions takes them into the book. The re_resolving flag joins the two ends, set before
 * the spawn and cleared when results are applied.
 */
#include "meshquill-dht/rpc/node_bootstrap.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "meshquill-dht/peer.hpp"
#include "meshquill-dht/query/closest.hpp"
#include "meshquill-dht/rpc/node.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::rpc::node_bootstrap {

namespace {

void erase_all(std::vector<std::string>& list, const std::string& value) { std::erase(list, value); }

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

asio::awaitable<bool> ask_node(WeakCommandSender weak, std::string address, uint16_t port) {
  auto commands = weak.upgrade();
  if (!commands) co_return false;
  auto [tx, rx] = rt::oneshot<SimpleResult>();
  if (!commands->send(cmd::SimpleRequest{.to = Ipv4Peer{std::move(address), port}, .reply = std::move(tx)}))
    co_return false;
  commands.reset();  // a node that stops meanwhile must not be kept alive by its own probe
  auto answer = co_await rx.recv();
  // The outer value is missing when the command was dropped unanswered, the inner one when the
  // node reports an error; either counts as no answer.
  co_return answer.has_value() && answer->has_value();
}

}  // namespace

std::optional<std::string> fallback_address(std::string_view entry) {
  auto parsed = query::helpers::parse_bootstrap_node(entry);
  if (!parsed) return std::nullopt;
  const auto colon = entry.rfind(':');
  // An '@' counts only before the last colon, the one that starts the port. Without it the entry
  // has no fallback part and has to be resolved.
  if (colon == 0 || entry.substr(0, colon).find('@') == std::string_view::npos) return std::nullopt;
  if (!query::helpers::is_literal_ip(parsed->first)) return std::nullopt;
  return fmt::format("{}:{}", parsed->first, parsed->second);
}

asio::awaitable<Resolutions> resolve_entries(std::vector<std::string> entries, query::helpers::Probe probe) {
  Resolutions out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    auto resolved = co_await rt::timeout(RESOLVE_LIMIT, query::helpers::resolve_bootstrap_node(entry, probe));
    std::optional<std::string> address;
    // A timeout leaves address empty, just like a failed lookup, so the pair is still written and
    // later entries get their turn. Three entries that all hang take three times RESOLVE_LIMIT, 30
    // seconds.
    if (resolved) address = std::move(*resolved);
    out.emplace_back(std::move(entry), std::move(address));
  }
  co_return out;
}

asio::awaitable<BootstrapBook> resolve_initial(std::vector<std::string> entries) {
  const rt::Clock clock = rt::clock_of(co_await asio::this_coro::executor);
  Resolutions pairs;
  for (auto& entry : entries) {
    if (auto fallback = fallback_address(entry)) {
      pairs.emplace_back(entry, std::move(fallback));
      continue;
    }
    std::vector<std::string> single;
    single.push_back(entry);
    auto one = co_await resolve_entries(std::move(single), query::helpers::unreachable_probe());
    pairs.push_back(std::move(one.front()));
  }
  BootstrapBook book;
  for (auto& [entry, address] : pairs) {
    if (!address) {
      if (query::helpers::parse_bootstrap_node(entry)) book.unresolved.push_back(entry);
    } else if (*address != entry) {
      // A result that differs from the entry's own text can go stale, so it is stored with a time
      // stamp; an identical one is a literal and is not looked up again.
      store_resolved_host(book.resolved, entry, *address, clock.now());
      book.addresses.push_back(*address);
    } else {
      if (!contains(book.literals, *address)) book.literals.push_back(*address);
      book.addresses.push_back(*address);
    }
  }
  co_return book;
}

std::optional<std::string> store_resolved_host(std::vector<ResolvedHost>& resolved, const std::string& name,
                                               const std::string& address, rt::TimePoint now) {
  for (auto& host : resolved) {
    if (host.name != name) continue;
    host.resolved_at = now;
    return std::exchange(host.address, address);
  }
  resolved.push_back({name, address, now});
  return std::nullopt;
}

bool apply_to_book(BootstrapBook& book, const Resolutions& pairs, rt::TimePoint now) {
  // Cleared before the pairs are looked at, so a round in which nothing resolved also lets
  // seed_query start the next one.
  book.re_resolving = false;
  bool changed = false;
  for (const auto& [entry, address] : pairs) {
    // A failed lookup changes nothing: the old address keeps seeding queries, and the old stamp or
    // the place in unresolved keeps the entry due.
    if (!address) continue;
    erase_all(book.unverified, entry);
    erase_all(book.unresolved, entry);
    if (*address != entry) {
      auto old = store_resolved_host(book.resolved, entry, *address, now);
      if (old && *old == *address) continue;
      if (old) {
        // Two names may share an address. If a and b both gave X and a now gives Y, X stays for b;
        // it leaves the seeds only when no literal and no other name holds it.
        const bool still_used =
            contains(book.literals, *old) || std::any_of(book.resolved.begin(), book.resolved.end(),
                                                         [&](const ResolvedHost& h) {
                                                           return h.name != entry && h.address == *old;
                                                         });
        if (!still_used) erase_all(book.addresses, *old);
      }
    }
    if (!contains(book.addresses, *address)) book.addresses.push_back(*address);
    changed = true;
  }
  return changed;
}

void apply_resolutions(RpcNode& node, const Resolutions& pairs) {
  if (!apply_to_book(node.book, pairs, node::now(node))) return;
  const bool empty = node.table->with([](const RoutingTable& t) { return t.size() == 0; });
  if (empty && node.bootstrapped && !node.suspended->load()) node::refresh(node);
}

void seed_query(RpcNode& node, query::closest::QueryState& q) {
  if (q.candidates.size() >= q.k) return;
  std::vector<std::pair<std::string, uint16_t>> parsed;
  for (const auto& address : node.book.addresses)
    if (auto p = query::helpers::parse_bootstrap_node(address)) parsed.push_back(std::move(*p));
  for (auto& [host, port] : parsed) {
    auto socket = io::parse_socket_addr(host, port);
    if (!socket || !socket->is_v4()) continue;  // only IPv4 nodes have an id
    const Bytes32 id = peer::node_id(host, port);
    if (id == q.target) continue;
    query::closest::add_seed(q, query::closest::Candidate{std::move(host), port, id});
  }
  if (node.book.re_resolving) return;
  const rt::TimePoint now = node::now(node);
  std::vector<std::string> due = node.book.unresolved;
  due.insert(due.end(), node.book.unverified.begin(), node.book.unverified.end());
  for (const auto& host : node.book.resolved)
    if (host.resolved_at <= now && now - host.resolved_at >= STALE_AFTER) due.push_back(host.name);
  std::sort(due.begin(), due.end());
  due.erase(std::unique(due.begin(), due.end()), due.end());
  if (due.empty()) return;
  node.book.re_resolving = true;
  spawn_unit::spawn_detached(node.executor,
                             re_resolve(std::move(due), node.resolutions_tx, ping_probe(node.weak_commands)));
}

asio::awaitable<void> re_resolve(std::vector<std::string> due, rt::UnboundedSender<Resolutions> results,
                                 query::helpers::Probe probe) {
  auto resolved = co_await resolve_entries(std::move(due), std::move(probe));
  results.send(std::move(resolved));  // a node that has gone drops them
}

query::helpers::Probe ping_probe(WeakCommandSender commands) {
  return [commands = std::move(commands)](std::string address, uint16_t port) {
    // Each ask_node coroutine gets its own copy of the weak sender, so a running probe does not
    // depend on this closure still existing.
    return ask_node(commands, std::move(address), port);
  };
}

}  // namespace meshquill_dht::rpc::node_bootstrap
