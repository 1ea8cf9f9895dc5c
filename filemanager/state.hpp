#pragma once
// The file manager's settings: built once by the file-manager run before the HTTP server starts,
// then shared read-only by the accept loop and every connection task. Only the login lock and
// the login counter change afterwards. Safe mode is not a field of its own: it is the presence of
// `canonical_root`, and every other safe-mode value follows from it here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jsval/value.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/semaphore.hpp"

#ifndef TW_FILEMANAGER_DEFAULT_PASSWORD
#define TW_FILEMANAGER_DEFAULT_PASSWORD "pibok"
#endif

namespace filemanager {

// The password used when none is given; safe mode refuses to run with it.
inline constexpr std::string_view kDefaultPassword = TW_FILEMANAGER_DEFAULT_PASSWORD;
inline constexpr std::string_view kDefaultUsername = "admin";
inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr double kDefaultPort = 5409;

// Hands a text to the run that ends the file manager; callable from any task, never waits.
using FatalHook = std::function<void(std::string)>;

// A hook that queues its text on `tx` (dropped once the receiver is gone).
FatalHook fatal_hook(rt::UnboundedSender<std::string> tx);

struct FilemanagerState {
  std::string root;                                   // the served folder as given, byte for byte
  std::optional<std::filesystem::path> canonical_root;  // present exactly in safe mode
  // The canonical form of `root` that every path is held within, in both modes (links leading
  // out of the folder are refused either way); absent when `root` cannot be resolved, and then
  // nothing is served.
  std::optional<std::filesystem::path> containment_root;
  std::optional<rt::Duration> idle_timeout;           // limit between data on a read; none: no limit
  std::uint64_t listing_cap = std::numeric_limits<std::uint64_t>::max();
  rt::Duration head_timeout = std::chrono::seconds(60);
  rt::Duration body_timeout = std::chrono::seconds(300);
  // Longest a reply's write may wait for the client to take a byte; then the connection is
  // dropped, so that a client that never reads cannot hold its place for good.
  rt::Duration write_timeout = std::chrono::seconds(60);
  rt::Duration auth_failure_delay = rt::Duration::zero();
  jsval::Value username;
  jsval::Value password;
  jsval::Value host;
  jsval::Value port;
  FatalHook on_fatal;                                 // empty: absent
  rt::Semaphore login_lock{1};                        // FIFO, one permit
  mutable std::atomic<std::uint64_t> logins_in_flight{0};
  bool is_admin = false;
  bool reject_reserved_names = true;

  bool safe_mode() const { return canonical_root.has_value(); }
};

// What the run hands over; options are absent when not given.
struct StateOptions {
  std::string root;
  // The canonical form of `root` in safe mode; absent in normal mode.
  std::optional<std::filesystem::path> canonical_root;
  std::optional<jsval::Value> role;
  std::optional<jsval::Value> username;
  std::optional<jsval::Value> password;
  std::optional<jsval::Value> host;
  std::optional<jsval::Value> port;
  FatalHook on_fatal;
};

// Fills the record: options that are truthy are kept as they are (with their type), others take
// the defaults; safe mode shortens the time-outs, caps listings and delays refused logins.
std::shared_ptr<FilemanagerState> make_state(StateOptions opts);

}  // namespace filemanager
