#include "console/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "diag/diag.hpp"

namespace cli {

namespace {

// Unbuffered writes to a file descriptor: every text reaches the stream at once, so standard
// output behaves at least as well as a line-buffered stream and nothing is left to flush.
class FdWriter final : public ConsoleWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // closed or broken stream: the text is lost, silently
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void flush() override {}

 private:
  int fd_;
};

}  // namespace

ConsoleSink::ConsoleSink(std::unique_ptr<ConsoleWriter> writer) : state_(std::make_shared<State>()) {
  state_->writer = std::move(writer);
}

ConsoleSink ConsoleSink::on_descriptor(int fd) { return ConsoleSink(std::make_unique<FdWriter>(fd)); }

ConsoleSink ConsoleSink::standard_output() {
  static const ConsoleSink sink = on_descriptor(1);
  return sink;
}

ConsoleSink ConsoleSink::standard_error() {
  static const ConsoleSink sink = on_descriptor(2);
  return sink;
}

void ConsoleSink::write(std::string_view text, bool flush) const {
  // std::mutex has no poisoned state: a holder that threw released it on unwinding.
  std::lock_guard lk(state_->m);
  try {
    state_->writer->write_all(text);
    if (flush) state_->writer->flush();
  } catch (...) {
    // Console errors are never reported.
  }
}

void write_output(const ConsoleSink& sink, std::string_view text) { sink.write(text, true); }

void write_output_line(const ConsoleSink& sink, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  sink.write(line, true);
}

std::string_view level_name(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

int level_colour(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return 90;
    case LogLevel::Info: return 32;
    case LogLevel::Warn: return 33;
    case LogLevel::Error: return 31;
  }
  return 32;
}

double level_threshold(LogLevel l) { return static_cast<double>(static_cast<std::uint8_t>(l)); }

namespace log {

std::string format_time(std::int64_t unix_ms) {
  if (unix_ms < 0) unix_ms = 0;
  return diag::utc_timestamp(unix_ms * 1000, 3);
}

std::string format_line(LogLevel level, std::int64_t unix_ms, std::string_view message) {
  return fmt::format("\x1b[90m{}\x1b[0m \x1b[34m[Tidewisp]\x1b[0m \x1b[{}m[{}]\x1b[0m {}\n",
                     format_time(unix_ms), level_colour(level), level_name(level), message);
}

std::int64_t now_unix_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

void write_line(const Logger& logger, LogLevel level, std::string_view message) {
  if (!logger.enabled) return;
  if (logger.level > level_threshold(level)) return;  // NaN compares false: shows everything
  const std::string line = format_line(level, now_unix_ms(), message);
  const ConsoleSink& sink = level >= LogLevel::Warn ? logger.warning_sink : logger.info_sink;
  sink.write(line, false);
}

}  // namespace log

}  // namespace cli
