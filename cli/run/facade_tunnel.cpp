/*
 * Adapts the tunnel facade to the Tunnel interface that the run modes use. The builder turns
 * options into a facade value and wraps it unstarted; start, describe, node listing and destroy
 * are then forwarded to that one value, with facade errors reduced to their message text. Server
 * and client tunnels share this wrapper, and only the protocol override looks at which role is
 * held.
 */
#include "cli/run/facade_tunnel.hpp"

#include <utility>

#include "cli/facade.hpp"
#include "client/tunnel_client.hpp"
#include "dht/dht.hpp"

namespace cli::run {

namespace {

// The run's random source as the facade takes it.
class SourceRandom final : public rt::Random {
 public:
  explicit SourceRandom(RandomSource source) : source_(std::move(source)) {}
  void fill(std::span<std::uint8_t> out) override { source_(out); }

 private:
  RandomSource source_;
};

// No warning means no override. Code 0 is TCP only, 1 is UDP only, and any other code counts as
// both.
ProtocolOverride override_of(std::optional<std::uint8_t> warning) {
  if (!warning) return ProtocolOverride::None;
  switch (*warning) {
    case 0: return ProtocolOverride::ServerTcpOnly;
    case 1: return ProtocolOverride::ServerUdpOnly;
    default: return ProtocolOverride::ServerTcpAndUdp;
  }
}

class FacadeTunnel final : public Tunnel {
 public:
  explicit FacadeTunnel(TunnelFacade facade) : facade_(std::move(facade)) {}

  asio::awaitable<std::expected<void, std::string>> start() override {
    auto started = co_await facade::start(facade_);
    if (!started) co_return std::unexpected(started.error().message());
    co_return std::expected<void, std::string>{};
  }

  ProtocolOverride protocol_override() const override {
    // Only the client role carries a warning, so any other state reports None. The status is read
    // at the time of the call, so a later call may answer differently.
    if (const auto* cl = std::get_if<std::shared_ptr<client::TunnelClient>>(&facade_.state))
      return override_of((*cl)->status.warning);
    return ProtocolOverride::None;
  }

  DisplayRecord describe() const override {
    facade::TunnelInfo info = facade::describe(facade_);
    DisplayRecord d;
    d.role = std::move(info.role);
    d.protocol = std::move(info.protocol);
    d.is_private = info.is_private;
    d.connection_string = std::move(info.connection_string);
    d.host = std::move(info.host);
    d.port = std::move(info.port);
    return d;
  }

  nodes::saver::NodeSource node_source() const override {
    // The closure captures the node handle instead of `this`. The captures live in the closure and
    // not in the coroutine frame, so the source must stay alive until the awaitable it returned
    // has completed. A missing node or a failed listing gives nullopt, which is distinct from an
    // empty list.
    return [node = facade::role_dht(facade_)]() -> asio::awaitable<std::optional<std::vector<SocketAddrV4>>> {
      if (!node) co_return std::nullopt;
      auto list = co_await dht::nodes(*node);
      if (!list) co_return std::nullopt;
      co_return std::move(*list);
    };
  }

  asio::awaitable<void> destroy() override { co_await facade::destroy(facade_); }

 private:
  TunnelFacade facade_;
};

}  // namespace

TunnelBuild facade_tunnel_builder(RandomSource random) {
  return [random = std::move(random)](const DhtOptions& dht, const TunnelOptions& options, const Logger& logger,
                                      FatalSender fatal) -> std::expected<std::unique_ptr<Tunnel>, std::string> {
    // A fresh source per call, made from a copy of `random`, so the builder can be used
    // repeatedly. It is a local and ends with this call. The DHT options are copied as well, which
    // frees the caller from keeping its own alive.
    SourceRandom source(random);
    auto built = connection_string::build(std::make_shared<const DhtOptions>(dht), options, logger, std::move(fatal),
                                          source);
    if (!built) return std::unexpected(built.error().message());
    return std::make_unique<FacadeTunnel>(std::move(*built));
  };
}

}  // namespace cli::run
