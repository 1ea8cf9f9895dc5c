#pragma once
// The HTTP server: one listening socket, one accept task, one task per accepted connection. The
// number of connections served at once is capped (32 in safe mode): past the cap the loop stops
// accepting and further clients wait in the system's queue of pending connections.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "filemanager/conn.hpp"
#include "filemanager/state.hpp"
#include "rt/task.hpp"

namespace filemanager {

// What the file-manager run keeps of its HTTP server.
struct FilemanagerServer {
  std::shared_ptr<const FilemanagerState> state;
  std::shared_ptr<rt::TaskGroup> connections;  // running connection tasks (finished ones pruned on accept)
  rt::TaskHandle<void> accept_task;            // empty when no loop runs
};

namespace server {

inline constexpr std::size_t kSafeModeConnections = 32;
// Outside safe mode the cap is generous, but there is one: no peer can use up descriptors.
inline constexpr std::size_t kNormalModeConnections = 256;
inline constexpr auto kAcceptErrorPause = std::chrono::milliseconds(10);

// Binds and listens on the first resolved address of host:port that takes it. The error is the
// message the run prints ("Error: listen EADDRINUSE: address already in use 127.0.0.1:5409").
asio::awaitable<std::expected<asio::ip::tcp::acceptor, std::string>> listen(std::string host, std::uint16_t port);

// The listen failure's message for an error of bind or listen.
std::string listen_error_message(std::error_code ec, std::string_view host, std::uint16_t port);

// Accepts until aborted; each connection runs `handler` for its requests in a task of its own.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const FilemanagerState> state,
                                  std::shared_ptr<rt::TaskGroup> connections, RequestHandler handler);

// Starts the accept loop as a task.
FilemanagerServer start(const asio::any_io_executor& ex, asio::ip::tcp::acceptor acceptor,
                        std::shared_ptr<const FilemanagerState> state, RequestHandler handler);

// Stops the accept loop and waits for it (the listening socket closes), then aborts every
// connection task without waiting. A second close finds nothing to do.
asio::awaitable<void> close(FilemanagerServer& s);

}  // namespace server
}  // namespace filemanager
