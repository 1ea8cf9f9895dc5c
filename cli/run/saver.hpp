#pragma once
// The node cache's saver: a task that rewrites the cache file with the DHT's known IPv4 nodes
// once per interval, and a final save when the run ends. Saving is silent: a failure leaves the
// old file (if any) in place and the next tick tries again.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "cli/run/nodes.hpp"
#include "dht/dht.hpp"
#include "rt/task.hpp"

namespace nodes::saver {

// The node list of a running `Dht`.
NodeSource from_dht(dht::Dht d);

struct NodeSaver {
  std::string path;
  NodeSource source;
  rt::TaskHandle<void> task;  // the periodic saver
};

// Starts the periodic saver: the first save one interval from now, then once per interval (a
// late tick is taken at once, the schedule stays).
NodeSaver spawn(const asio::any_io_executor& ex, NodeSource source, const NodeCacheOptions& opts);

// Stops the periodic saver, waits until it has ended, then saves once more.
asio::awaitable<void> save_final(NodeSaver saver);

asio::awaitable<void> run_periodic(NodeSource source, std::string path, cli::Duration every);

// One save; true when the file was written.
asio::awaitable<bool> save_once(const NodeSource& source, const std::string& path);

// The file's text for these nodes saved at `now_secs`; empty when no node can be written. A node
// with port 0 is left out: the loader refuses such a line.
std::string file_text(std::span<const SocketAddrV4> nodes, std::uint64_t now_secs);

// Writes `text` to "<path>.<pid>.tmp" (created afresh, never through a link, mode 0600, synced),
// then renames it over `path`. On failure the temporary file is removed and the cache file is left
// as it was.
bool write_replacing(const std::string& path, std::string_view text);

}  // namespace nodes::saver
