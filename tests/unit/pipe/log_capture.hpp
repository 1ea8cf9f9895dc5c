/*
 * Collects what a logger writes into a list that the test shares with the writer, so the log can
 * be checked once the code under test has finished. The mutex lets tasks on runtime threads append
 * while a test reads. Info and warning output end up in the one list, in the order written.
 */
#pragma once
// A status logger whose lines are kept for the test to read.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.hpp"

namespace tw_test {

struct CapturedLines {
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<std::string> all() {
    std::lock_guard lk(m);
    return lines;
  }
  // Lines that end with `text` (the time and tag come first).
  std::size_t count(std::string_view text) {
    std::lock_guard lk(m);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      std::string_view v = l;
      while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
      return v.ends_with(text);
    });
  }
};

class CaptureWriter final : public cli::ConsoleWriter {
 public:
  explicit CaptureWriter(std::shared_ptr<CapturedLines> to) : to_(std::move(to)) {}
  void write_all(std::string_view bytes) override {
    std::lock_guard lk(to_->m);
    // One call makes one entry, so a line written in two calls would be counted as two.
    to_->lines.emplace_back(bytes);
  }
  void flush() override {}

 private:
  std::shared_ptr<CapturedLines> to_;
};

inline cli::Logger capture_logger(const std::shared_ptr<CapturedLines>& lines, cli::LogLevel level = cli::LogLevel::Debug) {
  cli::ConsoleSink sink(std::make_unique<CaptureWriter>(lines));
  return cli::Logger{.enabled = true, .level = cli::level_threshold(level), .info_sink = sink, .warning_sink = sink};
}

}  // namespace tw_test
