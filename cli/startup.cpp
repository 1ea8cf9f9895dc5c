/*
 * Takes the raw arguments to an exit code through a series of gates: encoding, parsing,
 * validators, mode choice, interface option and node cache. A gate that fails writes its text and
 * ends the coroutine, so the dispatcher sees only input that passed them all. The mode must be
 * known before the last two gates, because both treat network runs differently.
 */
#include "cli/startup.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "cli/argv.hpp"
#include "cli/dht_options.hpp"
#include "cli/env.hpp"
#include "cli/run.hpp"
#include "cli/run/nodes.hpp"
#include "cli/run_env.hpp"
#include "cli/run_mode.hpp"
#include "cli/text.hpp"
#include "cli/validate.hpp"
#include "diag/diag.hpp"

namespace cli {

namespace {

constexpr std::string_view bind_iface_unsupported = "--bind-iface is supported on macOS and Linux only";

// Binding to an interface is refused on this build, but a malformed value is reported in every
// mode, and a name is only an error when a run would use it.
std::optional<std::string> bind_iface_error(const jsval::Value& argv, RunMode mode) {
  const jsval::Value* v = argv.find("bind-iface");
  // An explicit false counts as not given. A value of true gets past this line, is no string, and
  // ends in the missing-name error.
  if (v == nullptr || v->if_bool() == std::optional<bool>(false)) return std::nullopt;
  const std::string* name = v->if_string();
  if (name == nullptr || name->empty()) return std::string("--bind-iface needs an interface name or `auto`");
  if (!is_network_run(mode)) return std::nullopt;
  if (*name == "auto") return std::string(bind_iface_unsupported);
  return fmt::format("--bind-iface {}: {}", *name, bind_iface_unsupported);
}

}  // namespace

asio::awaitable<int> async_main(std::vector<std::string> args) {
  co_return co_await async_main_with(std::move(args), make_run_env());
}

asio::awaitable<int> async_main_with(std::vector<std::string> args, RunEnv env) {
  diag::init_from_env();

  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!text::is_valid_utf8(args[i])) {
      write_output_line(env.err, fmt::format("Error: argument {} is not valid UTF-8", i + 1));
      co_return 1;
    }
  }

  DhtOptions dht = dht_options_from_env(env::var);

  auto parsed = argv::parse(args);
  if (!parsed) {
    write_output_line(env.err, parsed.error().message());
    co_return 1;
  }
  const jsval::Value argv = std::move(*parsed);

  const validate::Outcome checked =
      validate::run_all(validate::ValidatorContext{argv, validate::path_exists_on_disk});
  // Written before the exit code is looked at, so warnings also appear on runs that go on.
  write_output(env.out, checked.output);
  if (checked.exit_code) co_return *checked.exit_code;

  const RunMode mode = choose_run_mode(argv);

  if (auto err = bind_iface_error(argv, mode)) {
    write_output_line(env.err, *err);
    co_return 1;
  }

  std::optional<NodeCacheOptions> cache;
  if (is_network_run(mode)) {
    // Read for network runs only, so a bad cache option cannot stop help or version.
    auto opts = nodes::read_cache_options(argv);
    if (!opts) {
      write_output_line(env.err, opts.error());
      co_return 1;
    }
    cache = std::move(*opts);
    if (cache) dht.set_cached_nodes(nodes::load_nodes_file(cache->path, nodes::unix_now_secs(), cache->ttl.secs));
  }

  // argv and env live in this coroutine's frame, which co_await keeps until the run ends.
  co_return co_await run::run(std::move(dht), std::move(cache), argv, env, mode);
}

}  // namespace cli
