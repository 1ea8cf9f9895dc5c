// The program with the stand-in tunnel in place of the tunnel facade, for black-box tests of the
// run modes' start, banner, signals and exit codes. TW_STAND_IN sets the script: a comma list of
// "destroy-hangs", "fatal=<text>", "start-error=<text>", "start-error-role" (the start fails naming
// the tunnel's role), "nodes" (one node to save).

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/startup.hpp"
#include "rt/runtime.hpp"
#include "stand_in_tunnel.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tw_test::StandInScript script;
  if (const char* s = std::getenv("TW_STAND_IN")) {
    std::string_view rest(s);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      if (item == "destroy-hangs") script.destroy_hangs = true;
      else if (item.starts_with("fatal=")) script.fatal_after_start = std::string(item.substr(6));
      else if (item.starts_with("start-error=")) script.start_error = std::string(item.substr(12));
      else if (item == "start-error-role") script.start_error_names_role = true;
      else if (item == "nodes") script.nodes = std::vector<cli::SocketAddrV4>{{{127, 0, 0, 1}, 49737}};
    }
  }
  return rt::run_main([args = std::move(args), script] {
    cli::RunEnv env = cli::make_run_env();
    env.build_tunnel = tw_test::stand_in_builder(script);
    return cli::async_main_with(args, std::move(env));
  });
}
