// Part of the runtime's public API: the console sinks and the status logger.
//
// Every text shown to the user goes through one of the two process-wide sinks as one locked
// write, so texts of concurrent tasks never interleave:
//   cli::write_output_line(cli::ConsoleSink::standard_output(), "text");
// Write and flush errors (closed stream, broken pipe) are dropped silently; SIGPIPE is ignored by
// the process entry (rt::run_main) so a closed output cannot kill the process.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace cli {

// The stream behind a sink: write all bytes, flush. Errors are the writer's to swallow.
class ConsoleWriter {
 public:
  virtual ~ConsoleWriter() = default;
  virtual void write_all(std::string_view bytes) = 0;
  virtual void flush() = 0;
};

// A shared handle on one console stream behind a lock. Copies share the lock and the stream.
class ConsoleSink {
 public:
  explicit ConsoleSink(std::unique_ptr<ConsoleWriter> writer);

  // The process's two sinks (created on first use; every call hands out the same one).
  static ConsoleSink standard_output();
  static ConsoleSink standard_error();
  // A sink writing straight to a file descriptor (no buffering; errors dropped).
  static ConsoleSink on_descriptor(int fd);

  // Writes `text` whole under the lock, then flushes if asked. Never fails.
  void write(std::string_view text, bool flush) const;

 private:
  struct State {
    std::mutex m;
    std::unique_ptr<ConsoleWriter> writer;
  };
  std::shared_ptr<State> state_;
};

// Writes the text unchanged, then flushes.
void write_output(const ConsoleSink& sink, std::string_view text);
// Writes the text and one line feed as one locked write, then flushes.
void write_output_line(const ConsoleSink& sink, std::string_view text);

// Level of a status line: 0 DEBUG, 1 INFO, 2 WARN, 3 ERROR.
enum class LogLevel : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

std::string_view level_name(LogLevel l);     // "DEBUG", "INFO", "WARN", "ERROR"
int level_colour(LogLevel l);                // 90, 32, 33, 31
double level_threshold(LogLevel l);          // 0.0, 1.0, 2.0, 3.0

// The status logger: a small value copied into every component that reports status.
struct Logger {
  bool enabled = false;
  double level = 1.0;
  ConsoleSink info_sink = ConsoleSink::standard_output();    // DEBUG and INFO
  ConsoleSink warning_sink = ConsoleSink::standard_error();  // WARN and ERROR
};

namespace log {

// Writes one status line when the logger is enabled and the level passes the threshold. The
// message is inserted as it is (it is not a format string).
void write_line(const Logger& logger, LogLevel level, std::string_view message);

// Milliseconds since 1970-01-01T00:00:00Z as "YYYY-MM-DDTHH:MM:SS.mmmZ" (negative counts as 0).
std::string format_time(std::int64_t unix_ms);
// The whole status line, line feed included.
std::string format_line(LogLevel level, std::int64_t unix_ms, std::string_view message);
// The wall clock in milliseconds since the epoch (0 before 1970).
std::int64_t now_unix_ms();

}  // namespace log

}  // namespace cli
