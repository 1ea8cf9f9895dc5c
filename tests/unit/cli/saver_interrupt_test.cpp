// The node-cache saver (file text, the safe replace, the periodic schedule, the final save) and
// the interrupt watcher (real SIGINT, the race of the shutdown work against a second Ctrl-C).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/run/interrupt.hpp"
#include "cli/run/saver.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace {

namespace saver = nodes::saver;
namespace irq = cli::run::interrupt;
using cli::SocketAddrV4;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class SaverFiles : public ::testing::Test {
 public:
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tw-saver-" + std::to_string(::getpid()));
  std::string path = (dir / "nodes.txt").string();
  std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  bool no_tmp_left() const {
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().string().ends_with(".tmp")) return false;
    return true;
  }
};

TEST_F(SaverFiles, TextIsWhatTheLoaderReadsBack) {
  const std::vector<SocketAddrV4> list{{{192, 0, 2, 7}, 49737}, {{10, 0, 0, 1}, 0}, {{8, 8, 8, 8}, 1}};
  const std::string text = saver::file_text(list, 1700000000);
  EXPECT_EQ(text, "pondrake-nodes 1\nsaved 1700000000\n192.0.2.7:49737\n8.8.8.8:1\n");
  EXPECT_EQ(nodes::parse_nodes_text(text, 1700000000, 604800),
            (std::vector<SocketAddrV4>{{{192, 0, 2, 7}, 49737}, {{8, 8, 8, 8}, 1}}));
  // Nothing writable: no text, so no file.
  EXPECT_EQ(saver::file_text(std::vector<SocketAddrV4>{{{10, 0, 0, 1}, 0}}, 1), "");
  EXPECT_EQ(saver::file_text({}, 1), "");
}

TEST_F(SaverFiles, ReplacesTheFileWholeAndPrivately) {
  ASSERT_TRUE(saver::write_replacing(path, "first\n"));
  ASSERT_TRUE(saver::write_replacing(path, "second\n"));
  EXPECT_EQ(slurp(path), "second\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(no_tmp_left());
}

TEST_F(SaverFiles, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
  const auto victim = dir / "victim";
  { std::ofstream(victim) << "keep me\n"; }
  std::filesystem::create_symlink(victim, tmp);
  ASSERT_TRUE(saver::write_replacing(path, "nodes\n"));
  EXPECT_EQ(slurp(victim), "keep me\n");
  EXPECT_EQ(slurp(path), "nodes\n");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_TRUE(no_tmp_left());
}

TEST_F(SaverFiles, AFailedRenameRemovesTheTemporaryFile) {
  std::filesystem::create_directories(path + "/occupied");  // a non-empty folder cannot be replaced
  EXPECT_FALSE(saver::write_replacing(path, "nodes\n"));
  EXPECT_TRUE(no_tmp_left());
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

// A node source whose answers the test sets; counts the asks.
struct Source {
  std::shared_ptr<std::optional<std::vector<SocketAddrV4>>> answer =
      std::make_shared<std::optional<std::vector<SocketAddrV4>>>();
  std::shared_ptr<int> asked = std::make_shared<int>(0);
  nodes::saver::NodeSource fn() const {
    return [a = answer, n = asked]() -> asio::awaitable<std::optional<std::vector<SocketAddrV4>>> {
      ++*n;
      co_return *a;
    };
  }
};

TEST_F(SaverFiles, PeriodicSavesOnTheTestClockAndAFinalSave) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  Source src;
  runtime.block_on([](SaverFiles& t, Source src, rt::TestClock& clock) -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    const auto t0 = clock.now();
    // Unanswered: nothing written, the schedule goes on.
    auto s = saver::spawn(ex, src.fn(), cli::NodeCacheOptions{t.path, {604800, 0}, {0, 500'000'000}});
    co_await rt::sleep(std::chrono::milliseconds(1250));
    EXPECT_EQ(*src.asked, 2);  // at 500 ms and 1000 ms
    EXPECT_FALSE(std::filesystem::exists(t.path));
    *src.answer = std::vector<SocketAddrV4>{{{192, 0, 2, 1}, 7}};
    co_await rt::sleep(std::chrono::milliseconds(500));
    EXPECT_EQ(*src.asked, 3);
    EXPECT_TRUE(std::filesystem::exists(t.path));
    EXPECT_EQ(clock.now() - t0, std::chrono::milliseconds(1750));
    // The final save stops the task and saves once more at once.
    std::filesystem::remove(t.path);
    co_await saver::save_final(std::move(s));
    EXPECT_EQ(*src.asked, 4);
    EXPECT_EQ(clock.now() - t0, std::chrono::milliseconds(1750));
    const auto loaded = nodes::load_nodes_file(t.path, nodes::unix_now_secs(), 60);
    EXPECT_EQ(loaded, (std::vector<SocketAddrV4>{{{192, 0, 2, 1}, 7}}));
  }(*this, src, *clock));
  EXPECT_TRUE(no_tmp_left());
}

TEST(InterruptWatcher, RealCtrlCBecomesMessagesAndTheWaitsRace) {
  rt::Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto rx = irq::spawn_watcher(ex);
    // SIGINT is taken over now: two Ctrl-C before anyone waits stay queued as messages.
    ::kill(::getpid(), SIGINT);
    co_await irq::wait(rx);
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGINT);
    co_await irq::wait(rx);
    // A Ctrl-C cuts short shutdown work that never ends by itself. (Two signals sent together may
    // merge into one, so this one is sent afresh.)
    auto forever = []() -> asio::awaitable<void> {
      rt::Notify n;
      (void)co_await n.wait();
    };
    ::kill(::getpid(), SIGINT);
    const bool completed = co_await cli::run::filemanager::until_interrupt(forever(), rx);
    EXPECT_FALSE(completed);
  }());
}

TEST(InterruptWatcher, WorkThatEndsFirstCompletesAndFatalTextsWin) {
  rt::Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto done = []() -> asio::awaitable<void> { co_return; };
    {
      auto [itx, irx] = rt::unbounded_channel<irq::Interrupt>();
      const bool first = co_await cli::run::filemanager::until_interrupt(done(), irx);
      EXPECT_TRUE(first);
    }
    {
      // An interrupt already there: work that completes on the first wake-up still counts.
      auto [itx, irx] = rt::unbounded_channel<irq::Interrupt>();
      itx.send({});
      const bool second = co_await cli::run::filemanager::until_interrupt(done(), irx);
      EXPECT_TRUE(second);
    }
    {
      // Both there: the fatal text wins; the interrupt is then what is left.
      auto [itx, irx] = rt::unbounded_channel<irq::Interrupt>();
      auto [ftx, frx] = rt::unbounded_channel<std::string>();
      itx.send({});
      ftx.send("fatal");
      const auto a = co_await irq::wait_fatal_or_interrupt(frx, &irx);
      EXPECT_EQ(a, std::optional<std::string>("fatal"));
      const auto b = co_await irq::wait_fatal_or_interrupt(frx, &irx);
      EXPECT_EQ(b, std::nullopt);
    }
    {
      // A text that arrives while the run waits; the interrupt channel is closed (no watcher),
      // which never completes a wait.
      auto [itx, irx] = rt::unbounded_channel<irq::Interrupt>();
      itx = {};
      auto [ftx, frx] = rt::unbounded_channel<std::string>();
      auto later = rt::spawn(ex, [](rt::UnboundedSender<std::string> tx) -> asio::awaitable<void> {
        tx.send("late");
        co_return;
      }(ftx));
      const auto c = co_await irq::wait_fatal_or_interrupt(frx, &irx);
      EXPECT_EQ(c, std::optional<std::string>("late"));
    }
    {
      // Without an interrupt receiver only a fatal text ends the wait.
      auto [ftx, frx] = rt::unbounded_channel<std::string>();
      auto later = rt::spawn(ex, [](rt::UnboundedSender<std::string> tx) -> asio::awaitable<void> {
        tx.send("alone");
        co_return;
      }(ftx));
      const auto d = co_await irq::wait_fatal_or_interrupt(frx, nullptr);
      EXPECT_EQ(d, std::optional<std::string>("alone"));
    }
  }());
}

}  // namespace
