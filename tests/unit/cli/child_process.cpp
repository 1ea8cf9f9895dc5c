/*
 * Starts a program with its output on two pipes and collects both streams while it runs. The
 * constructor forks and executes; waiting for a text and finishing both go through the same
 * polling step, which appends to the two buffers and marks a stream closed by setting its
 * descriptor to -1. Once the process has been waited for, a flag stops later signals from going to
 * its id.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>

extern char** environ;

namespace tw_test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<EnvChange>& env, const std::string& cwd) {
  // A map gives one entry per name, so a change overrides the inherited value, and the last change
  // to a name wins.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& c : env) {
    if (c.value) vars[c.name] = *c.value;
    else vars.erase(c.name);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into env_strings, so that vector must be complete before this loop and
  // stay alive until execve.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the raw pipe ends out of the started program; the dup2 copies on 1 and 2
  // do not inherit the flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return;
  // All strings and pointer arrays are built before this point because a child forked from a
  // threaded process should not allocate memory before exec.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // Exit code 126 means the directory could not be entered, 127 that execve failed. A relative
    // program path is resolved after this change of directory.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // The test runner may ignore SIGINT; the program must see the default disposition.
    ::signal(SIGINT, SIG_DFL);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed by now; while they were open, reading would never reach the
  // end of the stream.
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
  // After a reap the id may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// True means that a stream was open, not that data came: a timeout returns true as well. Both
// streams are read in each round so that a full error pipe cannot stall a program whose standard
// output is awaited.
bool ChildProcess::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  const int r = ::poll(fds, 2, timeout_ms);
  if (r <= 0) return true;
  int* fd_of[2] = {&out_fd_, &err_fd_};
  std::string* sink[2] = {&out_, &err_};
  for (int k = 0; k < 2; ++k) {
    // poll skips negative descriptors, so a closed stream stays in the array without effect.
    if (fds[k].fd < 0 || fds[k].revents == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
    if (n > 0) {
      sink[k]->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(*fd_of[k]);
      *fd_of[k] = -1;
    }
  }
  return true;
}

bool ChildProcess::wait_for_output(std::string_view needle, int limit_secs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_secs);
  while (out_.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once standard output is closed the text can no longer appear, even if the error stream is
    // still open.
    if (left.count() <= 0 || out_fd_ < 0) return false;
    if (!pump(static_cast<int>(left.count()))) return false;
  }
  return true;
}

void ChildProcess::send_signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

ProgramResult ChildProcess::finish(int limit_secs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_secs);
  bool killed = false;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);
      killed = true;
      break;
    }
    pump(static_cast<int>(left.count()));
  }
  ProgramResult result{out_, err_, -1};
  if (pid_ <= 0) return result;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // After a timeout the code stays -1, even if the program managed to exit just before the kill.
  if (!killed && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
  return result;
}

}  // namespace tw_test
