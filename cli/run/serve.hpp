#pragma once
// The server run (--live) and the client run (--connect or a bare key): build and start the
// tunnel, print the protocol notes, the boxed banner and (for a server) the QR code of the
// connection string, then wait for a fatal message, or with --save-nodes also for Ctrl-C.
// Exit codes: 1 when the tunnel cannot be built or started or reports a fatal condition, 130
// after Ctrl-C; never 0.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "console/console.hpp"
#include "cli/run/nodes.hpp"
#include "cli/run/tunnel.hpp"
#include "cli/run_env.hpp"
#include "cli/tunnel_options.hpp"
#include "jsval/value.hpp"

namespace cli::run::serve {

inline constexpr std::string_view kPrivateNote =
    "   NOTE: TREAT PRIVATE CONNECTION STRINGS HOW YOU WOULD TREAT SSH KEY, DO NOT SHARE IT WITH ANYONE YOU DO NOT "
    "TRUST    ";
inline constexpr std::string_view kPublicNotice =
    "   NOTICE: TREAT PUBLIC STRING LIKE YOU WOULD TREAT A DOMAIN NAME ON PUBLIC SERVER, IF THERE IS ANYTHING "
    "PRIVATE ON IT, IT IS YOUR RESPONSIBILITY TO PASSWORD PROTECT IT OR USE PRIVATE MODE   \n";

// ESC "[<attr>m", the text, ESC "[0m".
std::string wrap(int attr, std::string_view text);

// The dim NOTE (private) or NOTICE (public) line of the banners.
std::string key_notice(bool is_private);

// The framed banner, one line feed, and for a server the QR code of the connection string
// (left out when the string is too long for one).
std::string banner(const DisplayRecord& d);

// The notes on protocols that the run prints in yellow before its banner; none when the status
// log shows warnings (the tunnel's start then logs them itself).
std::string protocol_notes(std::optional<double> log_level, ProtocolOverride override, std::string_view protocol);
void print_protocol_notes(const jsval::Value& argv, const ConsoleSink& out, const Tunnel& tunnel);

// The status logger of a run, from --log.
Logger make_logger(const jsval::Value& argv, const RunEnv& env);

asio::awaitable<std::int32_t> run(DhtOptions dht, std::optional<NodeCacheOptions> cache, TunnelOptions options,
                                  const jsval::Value& argv, const RunEnv& env);

}  // namespace cli::run::serve
