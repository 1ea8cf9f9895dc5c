#pragma once
// The file-manager run's start: reading the file-manager options into the settings, and starting
// the HTTP server on the configured host and port. (The tunnel that shares the port, the banner
// and the wait come with the tunnel facade and the run dispatcher.)

#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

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

}  // namespace cli::run::filemanager
