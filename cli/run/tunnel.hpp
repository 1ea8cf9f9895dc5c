#pragma once
// The tunnel as the server, client and file-manager runs use it: build, start, describe for the
// banner, hand the DHT's node list to the node-cache saver, and destroy on an orderly close. The
// tunnel facade provides the one real implementation; a build without it leaves the builder
// empty and the runs that need it say so.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "console/console.hpp"
#include "cli/dht_options.hpp"
#include "cli/run/nodes.hpp"
#include "cli/tunnel_options.hpp"
#include "jsval/value.hpp"
#include "rt/channel.hpp"

namespace cli::run {

// A run's fatal-message channel: a text on it means the run cannot go on.
using FatalSender = rt::UnboundedSender<std::string>;
using FatalReceiver = rt::UnboundedReceiver<std::string>;

// What a client's start learnt from the server's record about the protocols it asked for.
enum class ProtocolOverride { None, ServerTcpOnly, ServerUdpOnly, ServerTcpAndUdp };

// What the banner shows of a started tunnel.
struct DisplayRecord {
  std::string role;      // "server" or "client"
  std::string protocol;  // "tcp", "udp" or "tcp+udp"
  bool is_private = false;
  std::string connection_string;
  jsval::Value host;  // of the address line: a server's local target, a client's local listener
  jsval::Value port;
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Creates the DHT and starts the server, or connects the client; the error is the text to print.
  virtual asio::awaitable<std::expected<void, std::string>> start() = 0;
  // Both are also asked after a failed start (for the protocol notes): they must answer with what
  // is known by then.
  virtual ProtocolOverride protocol_override() const = 0;
  virtual DisplayRecord describe() const = 0;
  // The node list of the tunnel's DHT, for the node-cache saver.
  virtual nodes::saver::NodeSource node_source() const = 0;
  // The orderly close of the file-manager run (its INFO lines go through the tunnel's logger);
  // failures end it early and are not reported. A second Ctrl-C cancels it: it must stop at its
  // next wait when cancelled.
  virtual asio::awaitable<void> destroy() = 0;
};

// Builds the tunnel object from the DHT settings and the tunnel options; holds the logger and the
// fatal sender. The error is the text to print.
using TunnelBuild = std::function<std::expected<std::unique_ptr<Tunnel>, std::string>(
    const DhtOptions&, const TunnelOptions&, const Logger&, FatalSender)>;

}  // namespace cli::run
