#include "cli/run.hpp"

#include "cli/help_pages.hpp"

namespace cli::run {

namespace {

// The network modes arrive with later work; until then say so plainly and fail.
std::int32_t not_available(const RunEnv& env, std::string_view what) {
  write_output_line(env.err, std::string(what) + " is not available yet in this build");
  return 1;
}

}  // namespace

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
      co_return not_available(env, "The server run (--live)");
    case RunMode::Connect:
      co_return not_available(env, "The client run (--connect)");
    case RunMode::Filemanager:
      co_return not_available(env, "The file manager (--filemanager)");
    case RunMode::Lookup:
      co_return not_available(env, "The lookup (--lookup)");
  }
  co_return 1;
}

}  // namespace cli::run
