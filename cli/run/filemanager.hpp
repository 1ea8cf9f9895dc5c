#pragma once
// The file-manager run: reads the file-manager options into the settings, starts the HTTP server
// on the configured host and port, starts a tunnel server that shares that port with remote
// peers, prints the banner and waits. A fatal message ends it with exit code 1 (nothing closed);
// Ctrl-C closes it in order (final node-cache save, tunnel server, HTTP server) with exit code
// 130, and a second Ctrl-C cuts that close short. Every start failure is exit code 1.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "cli/dht_options.hpp"
#include "cli/run/nodes.hpp"
#include "cli/run/tunnel.hpp"
#include "cli/run_env.hpp"
#include "filemanager/conn.hpp"
#include "filemanager/server.hpp"
#include "filemanager/state.hpp"
#include "jsval/value.hpp"

namespace cli::run::filemanager {

inline constexpr std::string_view kMissingPath = "Error: INCORRECT OR NO PATH SPECIFIED";
inline constexpr std::string_view kDefaultPasswordRefused =
    "Error: --safe-mode refuses the default password; set --password (and --username)";

// The "safe-mode" switch: absent and null are off; a boolean is itself; a number is on unless 0;
// a text is on unless "false", "0" or "no" in any letter case; arrays and objects are on.
bool safe_mode_switch(const jsval::Value* v);

// Reads the file-manager options of the argument object and builds the settings; the text is
// the start error to print (exit code 1).
std::expected<std::shared_ptr<::filemanager::FilemanagerState>, std::string> build_state(const jsval::Value& argv,
                                                                                         ::filemanager::FatalHook on_fatal);

// Starts the HTTP server. A port that fails the port check, a host that cannot be resolved and
// an address that cannot be bound are start errors (the text returned): the run ends with them
// before its tunnel starts, so the key is never published for a port the file manager does not
// hold.
asio::awaitable<std::expected<::filemanager::FilemanagerServer, std::string>> start_http(
    std::shared_ptr<::filemanager::FilemanagerState> state, ::filemanager::RequestHandler handler);

// The tunnel server's options: the HTTP server's port and host (with their defaults), the key and
// the public switch; TCP only.
TunnelOptions tunnel_options(const jsval::Value& argv);

// The boxed banner and its line feed (no QR code in this mode; the password is not shown).
std::string banner(const DisplayRecord& d, const ::filemanager::FilemanagerState& state);

asio::awaitable<std::int32_t> run(const jsval::Value& argv, const RunEnv& env, DhtOptions dht,
                                  std::optional<NodeCacheOptions> cache,
                                  ::filemanager::RequestHandler handler = ::filemanager::conn::handle_request);

}  // namespace cli::run::filemanager
