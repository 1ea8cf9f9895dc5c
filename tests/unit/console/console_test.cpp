/*
 * Compares console output with exact strings, using in-memory recorders in place of the real
 * streams. The formatting tests call the pure functions with a fixed time, so their results do not
 * depend on the machine's clock. The logger and sink tests take a pair of sinks from Sinks::make,
 * write through the sinks and read the result through the raw recorder pointers. The last test
 * uses a real pipe, because it is about a descriptor that can no longer be written.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "console/console.hpp"

namespace {

using cli::LogLevel;

// Records what reaches the stream; writes byte by byte so that a missing lock would interleave.
class Recorder final : public cli::ConsoleWriter {
 public:
  void write_all(std::string_view bytes) override {
    for (char c : bytes) {
      text.push_back(c);
      // Giving up the processor at each line end lets another writer in halfway through a block.
      if (c == '\n') std::this_thread::yield();
    }
  }
  void flush() override { ++flushes; }
  std::string text;
  int flushes = 0;
};

// "<id>: line one\n<id>: line two\n<id>: line three\n"
std::string fmt_block(int id) {
  const std::string p = std::to_string(id);
  return p + ": line one\n" + p + ": line two\n" + p + ": line three\n";
}

// The sinks own the recorders, so out and err may be used only while a sink that holds them is
// alive.
struct Sinks {
  Recorder* out;
  Recorder* err;
  cli::ConsoleSink out_sink, err_sink;
  static Sinks make() {
    auto o = std::make_unique<Recorder>();
    auto e = std::make_unique<Recorder>();
    // Taken before the moves below, which leave o and e null.
    Recorder *op = o.get(), *ep = e.get();
    return Sinks{op, ep, cli::ConsoleSink(std::move(o)), cli::ConsoleSink(std::move(e))};
  }
};

TEST(ConsoleTime, Format) {
  EXPECT_EQ(cli::log::format_time(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(cli::log::format_time(-1), "1970-01-01T00:00:00.000Z");  // before 1970 counts as 0
  EXPECT_EQ(cli::log::format_time(1000005), "1970-01-01T00:16:40.005Z");  // 5 ms after a second
  EXPECT_EQ(cli::log::format_time(1797386159123), "2026-12-16T01:55:59.123Z");
}

TEST(ConsoleLogger, LineIsByteExact) {
  EXPECT_EQ(cli::log::format_line(LogLevel::Info, 1772366400500, "Destroying server"),
            "\x1b[90m2026-03-01T12:00:00.500Z\x1b[0m \x1b[34m[Tidewisp]\x1b[0m \x1b[32m[INFO]\x1b[0m "
            "Destroying server\n");
  EXPECT_EQ(cli::log::format_line(LogLevel::Error, 0, "{} 100%"),  // not a format string
            "\x1b[90m1970-01-01T00:00:00.000Z\x1b[0m \x1b[34m[Tidewisp]\x1b[0m \x1b[31m[ERROR]\x1b[0m {} 100%\n");
  EXPECT_NE(cli::log::format_line(LogLevel::Debug, 0, "m").find("\x1b[90m[DEBUG]"), std::string::npos);
  EXPECT_NE(cli::log::format_line(LogLevel::Warn, 0, "m").find("\x1b[33m[WARN]"), std::string::npos);
}

TEST(ConsoleLogger, ThresholdsAndStreams) {
  struct Case {
    bool enabled;
    double level;
    const char* want;  // per line level D, I, W, E: '-' nothing, 'o' stdout, 'e' stderr
  } cases[] = {
      {false, 0.0, "----"}, {true, 1.0, "-oee"}, {true, 0.0, "ooee"}, {true, 3.0, "---e"},
      {true, 1.5, "--ee"},  {true, 2.0, "--ee"}, {true, NAN, "ooee"},
  };
  for (const auto& c : cases) {
    std::string got;
    for (LogLevel l : {LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error}) {
      // Fresh sinks for each line, so that one character of got describes one level.
      auto s = Sinks::make();
      cli::Logger logger{c.enabled, c.level, s.out_sink, s.err_sink};
      cli::log::write_line(logger, l, "msg");
      const bool o = !s.out->text.empty(), e = !s.err->text.empty();
      // Text on both streams gives '?', which no case wants, so a line written twice fails.
      got.push_back(o && !e ? 'o' : e && !o ? 'e' : !o && !e ? '-' : '?');
      if (o || e) {
        EXPECT_EQ(s.out->flushes + s.err->flushes, 0);  // status lines are not flushed
      }
    }
    EXPECT_EQ(got, c.want) << c.enabled << " " << c.level;
  }
}

TEST(ConsoleSink, WritesWholeTextsAndFlushes) {
  auto s = Sinks::make();
  cli::write_output(s.out_sink, "a\nb");
  cli::write_output_line(s.out_sink, "c");
  EXPECT_EQ(s.out->text, "a\nbc\n");
  // One flush for each of the two calls, unlike the logger's lines.
  EXPECT_EQ(s.out->flushes, 2);

  // Many threads write multi-line blocks through copies of one sink: each block stays whole.
  auto t = Sinks::make();
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([sink = t.out_sink, i] {
      const std::string block = fmt_block(i);
      for (int k = 0; k < 50; ++k) cli::write_output(sink, block);
    });
  // The recorder's text is read below without a lock, so all writers must have ended.
  for (auto& w : writers) w.join();
  const std::string& all = t.out->text;
  // One-digit ids make every block 38 bytes, so 15200 are expected. The loop below relies on this
  // to step from block to block.
  ASSERT_EQ(all.size(), 8u * 50u * fmt_block(0).size());
  for (std::size_t pos = 0; pos < all.size(); pos += fmt_block(0).size()) {
    const int id = all[pos] - '0';
    EXPECT_EQ(all.substr(pos, fmt_block(0).size()), fmt_block(id)) << pos;
  }
}

TEST(ConsoleSink, ClosedOutputLosesTextSilently) {
  // By default, writing to a pipe that has no reader would end the whole test process.
  std::signal(SIGPIPE, SIG_IGN);  // as the process entry does
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto sink = cli::ConsoleSink::on_descriptor(fds[1]);
  cli::write_output_line(sink, "nobody reads this");
  ::close(fds[1]);
  cli::write_output_line(sink, "nor this: the descriptor is gone");
  SUCCEED();
}

}  // namespace
