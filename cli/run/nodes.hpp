#pragma once
// The node cache file: a text list of known IPv4 DHT nodes kept between runs.
//
//   pondrake-nodes 1
//   saved <unix seconds>
//   <a.b.c.d>:<port>      (one per line)

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "cli/dht_options.hpp"
#include "cli/duration.hpp"
#include "dht/nodes.hpp"
#include "jsval/value.hpp"

namespace cli {

// The node cache of a run: present only with --save-nodes.
struct NodeCacheOptions {
  std::string path;
  Duration ttl;    // files saved longer ago are ignored
  Duration every;  // save interval
};

}  // namespace cli

namespace nodes {

using cli::NodeCacheOptions;
using cli::SocketAddrV4;

// Reads --save-nodes, then --save-nodes-ttl (hours) and --save-nodes-every (seconds). No cache
// without --save-nodes (the other two are then not looked at); the user-facing message when a
// value is unusable.
std::expected<std::optional<NodeCacheOptions>, std::string> read_cache_options(const jsval::Value& argv);

inline constexpr std::size_t max_nodes = 256;
// The loader refuses files above this size: a cache we write is a few kilobytes.
inline constexpr std::size_t max_file_bytes = 1 << 20;

// Whole seconds since the Unix epoch; 0 when the clock reads a time before it.
std::uint64_t unix_now_secs();

// Reads the cache file and returns its usable nodes (at most 256, distinct, in file order).
// Every problem (missing, not a regular file, too large, not UTF-8, bad header, too old)
// gives the empty list.
std::vector<SocketAddrV4> load_nodes_file(std::string_view path, std::uint64_t now_secs,
                                          std::uint64_t ttl_secs);

// The parsing half of the loader, over the file's bytes.
std::vector<SocketAddrV4> parse_nodes_text(std::string_view text, std::uint64_t now_secs,
                                           std::uint64_t ttl_secs);

namespace saver {
// Asks the DHT node for its current IPv4 nodes; nullopt when it cannot answer (stopped, destroyed).
using NodeSource = std::function<asio::awaitable<std::optional<std::vector<SocketAddrV4>>>()>;
}  // namespace saver

// "a.b.c.d:port" with a port from 1 to 65535 (leading zeros allowed), nothing after it.
std::optional<SocketAddrV4> parse_node_line(std::string_view s);

}  // namespace nodes
