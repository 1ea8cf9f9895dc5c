/*
 * Routes the mode chosen at start-up to the code that carries it out and turns the outcome into an
 * exit code. Help and version text is written at once, while the network modes await another
 * coroutine and pass its result on. Where a mode is checked for a builder in the run environment
 * and that builder is empty, a notice goes to the error output and the result is 1.
 */
#include "cli/run.hpp"

#include "cli/help_pages.hpp"
#include "cli/run/args.hpp"
#include "cli/run/filemanager.hpp"
#include "cli/run/lookup.hpp"
#include "cli/run/serve.hpp"

namespace cli::run {

namespace {

// The modes that need a part this build lacks say so plainly and fail.
std::int32_t not_available(const RunEnv& env, std::string_view what) {
  write_output_line(env.err, std::string(what) + " is not available yet in this build");
  return 1;
}

}  // namespace

TunnelOptions client_tunnel_options(const jsval::Value& argv) {
  TunnelOptions opts;
  if (const jsval::Value* port = argv.find("port")) opts.port = *port;
  if (const jsval::Value* host = argv.find("host")) opts.host = *host;
  const jsval::Value* connect = argv.find("connect");
  if (jsval::value::is_truthy(connect)) {
    opts.key = *connect;
  } else if (const jsval::Value* positional = argv.find("_")) {
    // Taken without a truthiness test. With a falsy "connect" and no positional argument the key
    // stays absent.
    if (const auto* list = positional->if_array(); list != nullptr && !list->empty()) opts.key = list->front();
  }
  opts.udp = args::udp_value(argv);
  opts.server = 0;
  opts.secure = !args::is_set(argv, "public");
  return opts;
}

// A coroutine that holds `argv` and `env` by reference, so the caller must keep both alive until
// it completes; `dht` and `cache` are its own.
asio::awaitable<std::int32_t> run(DhtOptions dht, std::optional<NodeCacheOptions> cache, const jsval::Value& argv,
                                  const RunEnv& env, RunMode mode) {
  switch (mode) {
    case RunMode::Help:
    case RunMode::None:
      print_help(env.out, argv);
      co_return 0;
    case RunMode::Version:
      write_output(env.out, version_line);
      co_return 0;
    case RunMode::Live:
      if (!env.build_tunnel) co_return not_available(env, "The server run (--live)");
      co_return co_await serve::run(std::move(dht), std::move(cache), args::tunnel_options(argv), argv, env);
    case RunMode::Connect:
      if (!env.build_tunnel) co_return not_available(env, "The client run (--connect)");
      co_return co_await serve::run(std::move(dht), std::move(cache), client_tunnel_options(argv), argv, env);
    case RunMode::Filemanager:
      co_return co_await filemanager::run(argv, env, std::move(dht), std::move(cache));
    case RunMode::Lookup:
      if (!env.create_lookup_dht) co_return not_available(env, "The lookup (--lookup)");
      co_return co_await lookup::run(argv, dht, env.out, env.err, env.create_lookup_dht);
  }
  // Reached only by a value outside the enumerators above, since each case returns.
  co_return 1;
}

}  // namespace cli::run
