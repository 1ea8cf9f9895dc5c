/*
 * Tests the options in a fixed order and takes the first match, so `--live --filemanager` gives
 * Live, and adding `--help` to any command gives Help.
 */
#include "cli/run_mode.hpp"

#include "cli/run/args.hpp"

namespace cli {

RunMode choose_run_mode(const jsval::Value& argv) {
  using args::is_set;
  if (is_set(argv, "help") || is_set(argv, "h")) return RunMode::Help;
  if (is_set(argv, "version")) return RunMode::Version;
  if (is_set(argv, "live")) return RunMode::Live;
  if (is_set(argv, "connect") || args::has_positional(argv)) return RunMode::Connect;
  if (is_set(argv, "filemanager")) return RunMode::Filemanager;
  if (is_set(argv, "lookup")) return RunMode::Lookup;
  return RunMode::None;
}

}  // namespace cli
