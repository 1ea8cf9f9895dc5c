#pragma once
// The node's bootstrap book: which configured entries resolved to which addresses, which are
// still unresolved or only assumed through their fallback address, and how later resolutions are
// taken in.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/query/helpers.hpp"
#include "rt/channel.hpp"
#include "meshquill-dht/rpc/node_commands.hpp"
#include "rt/clock.hpp"

namespace meshquill_dht::query::closest {
struct QueryState;
}

namespace meshquill_dht::rpc {

struct RpcNode;

struct ResolvedHost {
  std::string name;     // the entry as configured
  std::string address;  // what it resolved to last
  rt::TimePoint resolved_at{};
};

struct BootstrapBook {
  std::vector<std::string> addresses;   // seeds of every query, in order
  std::vector<std::string> unresolved;  // entries without an address at their last resolution
  std::vector<std::string> unverified;  // entries whose fallback address is used unchecked
  std::vector<ResolvedHost> resolved;   // in order of first store
  std::vector<std::string> literals;    // entries that stand for themselves
  bool re_resolving = false;
};

// How long one entry may take to resolve.
inline constexpr std::chrono::seconds RESOLVE_LIMIT{10};
// How old a resolved name may grow before a query start resolves it again.
inline constexpr std::chrono::seconds STALE_AFTER{30};

namespace node_bootstrap {

using Resolutions = std::vector<std::pair<std::string, std::optional<std::string>>>;

// "fallback:port" for an entry "fallback@name:port" whose fallback is a literal address.
std::optional<std::string> fallback_address(std::string_view entry);

// One entry at a time, each within RESOLVE_LIMIT; one pair per entry, in order.
asio::awaitable<Resolutions> resolve_entries(std::vector<std::string> entries, query::helpers::Probe probe);

// The start-up pass: fallback addresses are taken as they are, everything else is resolved.
asio::awaitable<BootstrapBook> resolve_initial(std::vector<std::string> entries);

// Records that `name` resolved to `address`; the address it had before, if any.
std::optional<std::string> store_resolved_host(std::vector<ResolvedHost>& resolved, const std::string& name,
                                               const std::string& address, rt::TimePoint now);

// Takes re-resolved entries into the book; true when any pair changed it.
bool apply_to_book(BootstrapBook& book, const Resolutions& pairs, rt::TimePoint now);
// apply_to_book, then a refresh when the change may help a node whose table is empty.
void apply_resolutions(RpcNode& node, const Resolutions& pairs);

// Offers the bootstrap addresses to a query that knows fewer than k nodes, and starts one
// background re-resolution of the entries that are due, unless one runs already.
void seed_query(RpcNode& node, query::closest::QueryState& q);

// The background task: resolves the due entries and hands the results to the node.
asio::awaitable<void> re_resolve(std::vector<std::string> due, rt::UnboundedSender<Resolutions> results,
                                 query::helpers::Probe probe);

// Asks the running node (if it still runs) whether a node answers at the address.
query::helpers::Probe ping_probe(WeakCommandSender commands);

}  // namespace node_bootstrap
}  // namespace meshquill_dht::rpc
