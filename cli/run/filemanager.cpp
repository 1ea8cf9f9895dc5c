/*
 * Runs the file manager as a local HTTP server with a tunnel server in front of it. The options
 * become a shared state, the HTTP server binds, the tunnel is built and started on the same port
 * and host options, and only then does the banner show the key. The HTTP state and the tunnel
 * report fatal errors into one channel, on which the run waits together with Ctrl-C. Start
 * failures after the bind close the HTTP server before returning.
 */
#include "cli/run/filemanager.hpp"

#include <sys/stat.h>

#include <asio/this_coro.hpp>
#include <filesystem>
#include <system_error>

#include "cli/cli_box.hpp"
#include "cli/run/args.hpp"
#include "cli/run/interrupt.hpp"
#include "cli/run/saver.hpp"
#include "cli/run/serve.hpp"
#include "filemanager/http/head.hpp"
#include "jsval/string_number.hpp"
#include "rt/blocking.hpp"

namespace cli::run::filemanager {
namespace {

namespace fm = ::filemanager;
using jsval::Value;

std::optional<Value> option(const Value& argv, std::string_view name) {
  const Value* v = argv.find(name);
  return v ? std::optional<Value>(*v) : std::nullopt;
}

}  // namespace

bool safe_mode_switch(const Value* v) {
  if (!v || v->is_null()) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_number()) return v->as_number() != 0;
  if (v->is_string()) {
    const auto& s = v->as_string();
    using fm::http::head::equals_ignore_case;
    // Only these three texts switch it off; any other, such as "off", leaves safe mode on.
    return !(equals_ignore_case(s, "false") || s == "0" || equals_ignore_case(s, "no"));
  }
  return true;
}

std::expected<std::shared_ptr<fm::FilemanagerState>, std::string> build_state(const Value& argv, fm::FatalHook on_fatal) {
  const bool safe = safe_mode_switch(argv.find("safe-mode"));
  const Value* path = argv.find("filemanager");
  struct stat st{};
  // A "filemanager" value that is not text, such as a bare switch, is refused in the same way as a
  // path that does not exist.
  if (!path || !path->is_string() || path->as_string().empty() || ::stat(path->as_string().c_str(), &st) != 0)
    return std::unexpected(std::string(kMissingPath));
  fm::StateOptions opts{.root = path->as_string(),
                        .canonical_root = std::nullopt,
                        .role = option(argv, "role"),
                        .username = option(argv, "username"),
                        .password = option(argv, "password"),
                        .host = option(argv, "host"),
                        .port = option(argv, "port"),
                        .on_fatal = std::move(on_fatal)};
  if (safe) {
    // A falsy password stands for the default one, so leaving --password out in safe mode is
    // refused just like typing the default.
    const Value password = jsval::value::is_truthy(opts.password) ? *opts.password : Value(std::string(fm::kDefaultPassword));
    if (jsval::value_eq(password, Value(std::string(fm::kDefaultPassword))))
      return std::unexpected(std::string(kDefaultPasswordRefused));
    std::error_code ec;
    // Resolves symbolic links and relative parts to one absolute path, and fails if the path
    // cannot be resolved. Without safe mode `canonical_root` stays absent.
    auto canonical = std::filesystem::canonical(opts.root, ec);
    if (ec) return std::unexpected("Error: --safe-mode cannot resolve the root directory: " + ec.message());
    opts.canonical_root = std::move(canonical);
  }
  return fm::make_state(std::move(opts));
}

asio::awaitable<std::expected<fm::FilemanagerServer, std::string>> start_http(std::shared_ptr<fm::FilemanagerState> state,
                                                                             fm::RequestHandler handler) {
  // The port is checked before the host is used, so a bad port is reported first and nothing has
  // been bound by then.
  auto port = jsval::string_number::validate_port(state->port);
  if (!port) co_return std::unexpected(port.error().to_string());
  const std::string host = jsval::value::to_js_string(state->host);
  auto acceptor = co_await fm::server::listen(host, *port);
  if (!acceptor) co_return std::unexpected(std::move(acceptor.error()));
  co_return fm::server::start(co_await asio::this_coro::executor, std::move(*acceptor), std::move(state),
                              std::move(handler));
}

TunnelOptions tunnel_options(const Value& argv) {
  TunnelOptions opts = args::tunnel_options(argv);
  // Replaces the port that the shared getter took from "live": in this mode the tunnel must point
  // at the HTTP server, so "port" or its default counts. The UDP choice is dropped for the same
  // reason, as HTTP runs over TCP here.
  opts.port = args::option_or(argv, "port", Value(fm::kDefaultPort));
  opts.host = args::option_or(argv, "host", Value(std::string(fm::kDefaultHost)));
  opts.udp.reset();
  return opts;
}

std::string banner(const DisplayRecord& d, const fm::FilemanagerState& state) {
  // Shows the user name and role from the state, not from the raw options, so defaults filled in
  // there appear too.
  const std::string login = " Username: " + jsval::value::to_js_string(state.username) +
                            " Role: " + (state.is_admin ? "admin" : "user") + " ";
  const std::string lines =
      cli_box::title_line("Tidewisp Filemanager Started") + "\n" + cli_box::connection_mode_lines(d.is_private) +
      "\n" + cli_box::address_line(d.host, d.port, "server") + "\n" + login + "\n" + "Connected to key: " +
      serve::wrap(2, d.connection_string) + "\n" + serve::key_notice(d.is_private);
  return cli_box::draw_box(lines) + "\n";
}

namespace {

// The orderly close after the first Ctrl-C.
asio::awaitable<void> close_all(std::optional<nodes::saver::NodeSaver>* saver, Tunnel* tunnel,
                                fm::FilemanagerServer* http) {
  // The save comes first, while the tunnel is still up, because the saver's node source asks the
  // tunnel's DHT node. The HTTP server goes last, after the tunnel that leads to it. The pointers
  // refer to locals of the run, which awaits this work and so outlives it.
  if (*saver) co_await nodes::saver::save_final(std::move(**saver));
  co_await tunnel->destroy();
  co_await fm::server::close(*http);
}

}  // namespace

asio::awaitable<std::int32_t> run(const Value& argv, const RunEnv& env, DhtOptions dht,
                                  std::optional<NodeCacheOptions> cache, fm::RequestHandler handler) {
  const Logger logger = serve::make_logger(argv, env);
  // One channel for both sources: the HTTP state's hook is made from the sender here, and the
  // sender itself is moved into the tunnel builder later, so it must not be used after that.
  auto [fatal_tx, fatal_rx] = rt::unbounded_channel<std::string>();
  auto state = build_state(argv, fm::fatal_hook(fatal_tx));
  if (!state) {
    write_output_line(env.err, state.error());
    co_return 1;
  }
  // The HTTP server holds its port before the tunnel publishes the key for it.
  auto http = co_await start_http(*state, std::move(handler));
  if (!http) {
    write_output_line(env.err, http.error());
    co_return 1;
  }
  if (!env.build_tunnel) {
    co_await fm::server::close(*http);
    write_output_line(env.err, "The file manager (--filemanager) is not available yet in this build");
    co_return 1;
  }
  auto built = env.build_tunnel(dht, tunnel_options(argv), logger, std::move(fatal_tx));
  std::unique_ptr<Tunnel> tunnel;
  // A placeholder that both branches below overwrite, so build and start failures share one exit
  // path.
  std::expected<void, std::string> started = std::unexpected(std::string());
  if (built) {
    tunnel = std::move(*built);
    started = co_await tunnel->start();
  } else {
    started = std::unexpected(std::move(built.error()));
  }
  if (!started) {
    co_await fm::server::close(*http);
    write_output_line(env.err, started.error());
    co_return 1;
  }
  const auto ex = co_await asio::this_coro::executor;
  std::optional<nodes::saver::NodeSaver> saver;
  // Spawned only after a successful start, since it draws its nodes from the running tunnel, and
  // only when a cache is configured.
  if (cache) saver = nodes::saver::spawn(ex, tunnel->node_source(), *cache);
  // Ctrl-C is taken over before the banner shows: one pressed as soon as the banner appears
  // gets the orderly close.
  std::optional<interrupt::InterruptReceiver> interrupts;
  if (env.interrupts) interrupts = env.interrupts(ex);
  write_output(env.out, banner(tunnel->describe(), **state));

  // With no receiver the wait can end only with a fatal text. An empty result therefore proves
  // that `interrupts` holds a value, which the dereference below relies on.
  auto fatal = co_await interrupt::wait_fatal_or_interrupt(fatal_rx, interrupts ? &*interrupts : nullptr);
  if (fatal) {
    // The node cache is still saved on a fatal error, but the tunnel and the HTTP server are not
    // closed in order.
    if (saver) co_await nodes::saver::save_final(std::move(*saver));
    write_output_line(env.err, *fatal);
    co_return 1;
  }
  (void)co_await until_interrupt(close_all(&saver, tunnel.get(), &*http), *interrupts);
  // 130 is the shell convention for SIGINT (128 + 2). It is returned whether the close completed
  // or a second Ctrl-C cut it short.
  co_return 130;
}

}  // namespace cli::run::filemanager
