#pragma once
// The file manager's HTTP server on 127.0.0.1 (a free port) in a runtime of its own, serving
// requests with the given handler; closed when the fixture goes. Clients are real: RawClient
// and curl.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "filemanager/server.hpp"
#include "rt/runtime.hpp"

namespace tw_test {

class LiveServer {
 public:
  LiveServer(std::shared_ptr<filemanager::FilemanagerState> state, filemanager::RequestHandler handler)
      : LiveServer(std::move(state), std::move(handler), nullptr) {
    start();
  }
  // On a test clock (Auto: the server's time limits pass as soon as it has nothing else to do),
  // listening but not accepting until start(), so that a client's first bytes can be in the
  // socket before the server takes the connection and its clock could move.
  LiveServer(std::shared_ptr<filemanager::FilemanagerState> state, filemanager::RequestHandler handler,
             std::shared_ptr<rt::TestClock> clock)
      : runtime_(rt::RuntimeOptions{.workers = clock ? 1u : 2u, .clock = clock}),
        state_(std::move(state)),
        handler_(std::move(handler)) {
    auto acceptor = runtime_.block_on(filemanager::server::listen("127.0.0.1", 0));
    if (!acceptor) throw std::runtime_error(acceptor.error());
    port_ = acceptor->local_endpoint().port();
    acceptor_.emplace(std::move(*acceptor));
  }
  ~LiveServer() { close(); }

  void start() {
    server_ = filemanager::server::start(runtime_.executor(), std::move(*acceptor_), state_, handler_);
    acceptor_.reset();
  }

  void close() { runtime_.block_on(filemanager::server::close(server_)); }
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  filemanager::FilemanagerServer& server() { return server_; }

 private:
  rt::Runtime runtime_;
  std::shared_ptr<filemanager::FilemanagerState> state_;
  filemanager::RequestHandler handler_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  filemanager::FilemanagerServer server_;
  std::uint16_t port_ = 0;
};

// Runs a shell command and returns its standard output.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace tw_test
