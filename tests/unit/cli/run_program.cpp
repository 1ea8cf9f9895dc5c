/*
 * Runs a ChildProcess from start to finish in one call, for callers that needn't signal it midway.
 */
#include "run_program.hpp"

#include "child_process.hpp"

namespace tw_test {

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<EnvChange>& env, const std::string& cwd, int limit_secs) {
  ChildProcess child(program, args, env, cwd);
  return child.finish(limit_secs);
}

}  // namespace tw_test
