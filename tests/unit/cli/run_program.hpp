#pragma once
// Runs a program with arguments and environment changes and captures what it prints.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tw_test {

struct ProgramResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when the program did not exit normally (signal, time-out)
};

struct EnvChange {
  std::string name;
  std::optional<std::string> value;  // nullopt removes the variable
};

// Runs `program` with `args` (program name excluded) in the current directory, or `cwd`
// when given, with the test's environment changed by `env`. Kills the child after
// `limit_secs` (a safety net against hangs, not a timing check).
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<EnvChange>& env = {}, const std::string& cwd = {},
                          int limit_secs = 60);

}  // namespace tw_test
