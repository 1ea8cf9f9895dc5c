#pragma once
// The file manager's HTTP server on 127.0.0.1 (a free port) in a runtime of its own, serving
// requests with the given handler; closed when the fixture goes. Clients are real: RawClient
// and curl.

#include <cstdio>
#include <memory>
#include <string>

#include "filemanager/server.hpp"
#include "rt/runtime.hpp"

namespace tw_test {

class LiveServer {
 public:
  LiveServer(std::shared_ptr<filemanager::FilemanagerState> state, filemanager::RequestHandler handler)
      : runtime_(rt::RuntimeOptions{.workers = 2, .clock = nullptr}) {
    auto acceptor = runtime_.block_on(filemanager::server::listen("127.0.0.1", 0));
    if (!acceptor) throw std::runtime_error(acceptor.error());
    port_ = acceptor->local_endpoint().port();
    listener_fd_ = acceptor->native_handle();
    server_ = filemanager::server::start(runtime_.executor(), std::move(*acceptor), std::move(state),
                                         std::move(handler));
  }
  ~LiveServer() { close(); }

  void close() { runtime_.block_on(filemanager::server::close(server_)); }
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  filemanager::FilemanagerServer& server() { return server_; }

 private:
  rt::Runtime runtime_;
  filemanager::FilemanagerServer server_;
  std::uint16_t port_ = 0;
  int listener_fd_ = -1;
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
