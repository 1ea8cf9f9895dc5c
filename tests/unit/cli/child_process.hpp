#pragma once
// A running program that a test talks to while it runs: read what it prints until a text
// appears, send it signals, then collect the rest and its exit status.

#include <string>
#include <string_view>
#include <vector>

#include "run_program.hpp"  // ProgramResult, EnvChange

namespace tw_test {

class ChildProcess {
 public:
  // Starts `program` with `args` (program name excluded) in `cwd` (empty: the current directory),
  // with the test's environment changed by `env`; standard input is /dev/null.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::vector<EnvChange>& env = {},
               const std::string& cwd = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads until standard output holds `needle` (true) or the program closes it or `limit_secs`
  // pass (a safety net, not a timing check).
  bool wait_for_output(std::string_view needle, int limit_secs = 60);
  void send_signal(int sig);
  // Reads to the end and reaps the program. exit_code is -1 when a signal ended it.
  ProgramResult finish(int limit_secs = 60);
  int term_signal() const { return term_signal_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One round of reading; false when both streams are closed.
  bool pump(int timeout_ms);

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  int term_signal_ = 0;
  bool reaped_ = false;
};

}  // namespace tw_test
