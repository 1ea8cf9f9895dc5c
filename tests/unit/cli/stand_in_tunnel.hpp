#pragma once
// A stand-in for the tunnel facade, for driving the run modes without a DHT: its start succeeds or
// fails as told, its description is fixed, its node list is given, and its destroy logs the
// tunnel server's close lines (or stops half-way and waits, to test a second Ctrl-C).

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "console/console.hpp"
#include "cli/run/tunnel.hpp"
#include "rt/notify.hpp"

namespace tw_test {

struct StandInScript {
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  bool start_error_names_role = false;  // the start error is "the <role> tunnel would start here"
  std::optional<std::string> fatal_after_start;  // sent on the fatal channel once started
  cli::run::ProtocolOverride override = cli::run::ProtocolOverride::None;
  std::string protocol = "tcp";
  bool destroy_hangs = false;  // destroy logs its first line, then waits forever
  std::optional<std::vector<cli::SocketAddrV4>> nodes = std::vector<cli::SocketAddrV4>{};
  // Filled by the stand-in: what the run handed over, and what happened.
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
};

class StandInTunnel final : public cli::run::Tunnel {
 public:
  StandInTunnel(StandInScript script, cli::TunnelOptions options, cli::Logger logger, cli::run::FatalSender fatal)
      : script_(std::move(script)), options_(std::move(options)), logger_(std::move(logger)), fatal_(std::move(fatal)) {}

  asio::awaitable<std::expected<void, std::string>> start() override {
    script_.events->push_back("start");
    if (script_.start_error_names_role) co_return std::unexpected("the " + describe().role + " tunnel would start here");
    if (script_.start_error) co_return std::unexpected(*script_.start_error);
    if (script_.fatal_after_start) fatal_.send(*script_.fatal_after_start);
    co_return std::expected<void, std::string>{};
  }
  cli::run::ProtocolOverride protocol_override() const override { return script_.override; }
  cli::run::DisplayRecord describe() const override {
    cli::run::DisplayRecord d;
    d.role = options_.server ? "server" : "client";
    d.protocol = script_.protocol;
    d.is_private = options_.secure;
    d.connection_string = std::string(options_.secure ? "tw://s000" : "tw://0000") +
                          "ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1uwi";
    d.host = options_.host.value_or(jsval::Value(std::string("127.0.0.1")));
    d.port = options_.port.value_or(jsval::Value(8080.0));
    return d;
  }
  nodes::saver::NodeSource node_source() const override {
    auto list = script_.nodes;
    auto events = script_.events;
    return [list, events]() -> asio::awaitable<std::optional<std::vector<cli::SocketAddrV4>>> {
      events->push_back("nodes");
      co_return list;
    };
  }
  asio::awaitable<void> destroy() override {
    script_.events->push_back("destroy");
    cli::log::write_line(logger_, cli::LogLevel::Info, "Destroying server");
    if (script_.destroy_hangs) {
      rt::Notify never;
      (void)co_await never.wait();
      co_return;
    }
    cli::log::write_line(logger_, cli::LogLevel::Info, "Cleared DHT refresh interval");
    cli::log::write_line(logger_, cli::LogLevel::Info, "Server destroyed");
  }

 private:
  StandInScript script_;
  cli::TunnelOptions options_;
  cli::Logger logger_;
  cli::run::FatalSender fatal_;
};

// A builder that makes stand-ins following `script` and records the options it was given.
inline cli::run::TunnelBuild stand_in_builder(StandInScript script,
                                              std::shared_ptr<std::optional<cli::TunnelOptions>> seen = nullptr) {
  return [script, seen](const cli::DhtOptions&, const cli::TunnelOptions& options, const cli::Logger& logger,
                        cli::run::FatalSender fatal) -> std::expected<std::unique_ptr<cli::run::Tunnel>, std::string> {
    if (seen) *seen = options;
    script.events->push_back("build");
    if (script.build_error) return std::unexpected(*script.build_error);
    return std::make_unique<StandInTunnel>(script, options, logger, std::move(fatal));
  };
}

}  // namespace tw_test
