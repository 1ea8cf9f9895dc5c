// One end of a tunnel, brought up through the tunnel facade as the program brings it up, inside a
// network namespace of the netns tests. The DHT settings come from the environment as they do for
// the program (PONDRAKE_BOOTSTRAP, PONDRAKE_LAN_DISCOVERY).
//
//   netns_tunnel server
//       shares a TCP echo service on 127.0.0.1 and prints "ready CONNECTION_STRING" once the
//       server listens; runs until it reads "stop" (or its input ends), then prints "stopped".
//   netns_tunnel client CONNECTION_STRING BYTES
//       starts the client with its local TCP listener on 127.0.0.1 (a free port), opens one TCP
//       connection to it, sends BYTES bytes and ends its sending side, reads until the connection
//       ends and prints "echoed N of BYTES same|different" (N: the bytes that came back); then,
//       once the client has ended that connection's piper, prints "stopped".
//
// Every status line of the tunnel is printed as "log LINE" and every LAN discovery event as
// "trace LINE". Exit code 0 when the run went as described, 2 on bad arguments, 1 otherwise.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "cli/dht_options.hpp"
#include "cli/env.hpp"
#include "cli/facade.hpp"
#include "client/tunnel_client.hpp"
#include "diag/diag.hpp"
#include "dht/destroy.hpp"
#include "netns/input_line.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "server/tunnel_server.hpp"
#include "unit/server/server_util.hpp"

namespace {

using asio::ip::tcp;
using asio::experimental::as_tuple;
using jsval::Value;
using namespace std::chrono_literals;

std::mutex say_lock;
void say(std::string_view line) {
  std::lock_guard lk(say_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string without_line_feeds(std::string_view text) {
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Prints each status line as "log LINE" and hands it to the run, which waits for some of them.
class StatusLines final : public cli::ConsoleWriter {
 public:
  explicit StatusLines(rt::UnboundedSender<std::string> tx) : tx_(std::move(tx)) {}
  void write_all(std::string_view bytes) override {
    const std::string line = without_line_feeds(bytes);
    say("log " + line);
    tx_.send(line);
  }
  void flush() override {}

 private:
  rt::UnboundedSender<std::string> tx_;
};

struct Role {
  rt::UnboundedReceiver<std::string> lines;
  rt::UnboundedReceiver<std::string> fatal;
  cli::TunnelFacade facade;
};

std::optional<Role> make_role(cli::TunnelOptions options) {
  auto [line_tx, line_rx] = rt::unbounded_channel<std::string>();
  auto [fatal_tx, fatal_rx] = rt::unbounded_channel<std::string>();
  cli::ConsoleSink sink(std::make_unique<StatusLines>(std::move(line_tx)));
  const cli::Logger logger{.enabled = true, .level = cli::level_threshold(cli::LogLevel::Debug), .info_sink = sink,
                           .warning_sink = sink};
  auto dht_options = std::make_shared<const dht::DhtOptions>(cli::dht_options_from_env(env::var));
  auto built = cli::connection_string::build(dht_options, std::move(options), logger, fatal_tx, rt::secure_random());
  if (!built) {
    say("failed " + built.error().message());
    return std::nullopt;
  }
  return Role{std::move(line_rx), std::move(fatal_rx), std::move(*built)};
}

// Takes status lines until one contains `text`; false when the lines end first.
asio::awaitable<bool> until_line(Role& role, std::string_view text) {
  for (;;) {
    auto line = co_await role.lines.recv();
    if (!line) co_return false;
    if (line->find(text) != std::string::npos) co_return true;
  }
}

// Brings the role up; false (after saying why) when it cannot start.
asio::awaitable<bool> start_role(Role& role) {
  auto started = co_await cli::facade::start(role.facade);
  if (!started) say("failed " + started.error().message());
  co_return started.has_value();
}

asio::awaitable<int> serve() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  auto echo = rt::spawn(ex, server_test::echo_service(service, nullptr));
  cli::TunnelOptions options;
  options.server = 1;
  options.secure = false;
  options.host = Value("127.0.0.1");
  options.port = Value(static_cast<double>(service.local_endpoint().port()));
  auto role = make_role(std::move(options));
  if (!role) co_return 1;
  const bool up = co_await start_role(*role);
  if (!up) co_return 1;
  const bool listening = co_await until_line(*role, "Server listening on key: ");
  if (!listening) {
    say("failed the server never listened");
    co_return 1;
  }
  say("ready " + cli::facade::describe(role->facade).connection_string);
  for (;;) {
    auto line = co_await netns::read_line();
    if (line.empty() || line == "stop") break;
  }
  auto& s = std::get<std::shared_ptr<server::TunnelServer>>(role->facade.state);
  if (s->running) s->running->tasks.clear();
  co_await dht::destroy(s->dht);
  service.close();
  co_await echo.join();
  say("stopped");
  co_return 0;
}

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return out;
}

// Sends `sent` through the client's local listener, ends the sending side and reads until the end.
asio::awaitable<std::vector<std::uint8_t>> echo_through(std::uint16_t port, const std::vector<std::uint8_t>& sent) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket user(ex);
  co_await user.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::use_awaitable);
  auto writer = [&]() -> asio::awaitable<void> {
    // A tunnel that never opens closes the connection: the write then fails, and that is its end.
    auto [ec, n] = co_await asio::async_write(user, asio::buffer(sent), as_tuple(asio::use_awaitable));
    (void)n;
    if (!ec) user.shutdown(tcp::socket::shutdown_send, ec);
  };
  auto w = rt::spawn(ex, writer());
  std::vector<std::uint8_t> got;
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto [ec, n] = co_await user.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
    if (ec) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  co_await w.join();
  co_return got;
}

asio::awaitable<int> connect(std::string key, std::size_t bytes) {
  cli::TunnelOptions options;
  options.key = Value(std::move(key));
  options.secure = false;
  options.port = Value(0.0);
  auto role = make_role(std::move(options));
  if (!role) co_return 1;
  const bool up = co_await start_role(*role);
  if (!up) co_return 1;
  auto& c = std::get<std::shared_ptr<client::TunnelClient>>(role->facade.state);
  if (c->status.listeners.empty()) {
    auto fatal = co_await role->fatal.recv();
    say("failed " + fatal.value_or("the client has no listener"));
    co_return 1;
  }
  const auto sent = pattern(bytes);
  const auto got = co_await echo_through(c->status.listeners.front().bound.port, sent);
  say(fmt::format("echoed {} of {} {}", got.size(), sent.size(), got == sent ? "same" : "different"));
  // The piper reports its end after it has closed the local connection.
  const bool ended = co_await until_line(*role, "Destroying connection piper");
  co_await client::connect::close_client(c->status.listeners);
  co_await dht::destroy(c->dht);
  say("stopped");
  co_return ended ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool server = args.size() == 1 && args[0] == "server";
  const bool client = args.size() == 3 && args[0] == "client" &&
                      args[2].find_first_not_of("0123456789") == std::string::npos && !args[2].empty();
  if (!server && !client) {
    std::fputs("usage: netns_tunnel server | client CONNECTION_STRING BYTES\n", stderr);
    return 2;
  }
  // The LAN search and the responder report only through these events; TW_NETNS_TRACE, set by
  // hand, widens them to watch a run.
  const char* wider = std::getenv("TW_NETNS_TRACE");
  diag::install(diag::Filter::parse(wider ? wider : "pondrake_lan=debug,pondrake_dht_meshquill=debug"),
                diag::Options{.colour = false, .writer = [](std::string_view l) { say("trace " + without_line_feeds(l)); }});
  rt::Runtime runtime;
  return server ? runtime.block_on(serve()) : runtime.block_on(connect(args[1], std::stoull(args[2])));
}
