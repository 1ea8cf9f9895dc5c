/*
 * Passes the command-line arguments, without the program name, to cli::async_main under
 * rt::run_main.
 */
#include <string>
#include <utility>
#include <vector>

#include "cli/startup.hpp"
#include "rt/runtime.hpp"

int main(int argc, char** argv) {
  // With argc 0 there is no program name to skip, so the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return rt::run_main([args = std::move(args)] { return cli::async_main(args); });
}
