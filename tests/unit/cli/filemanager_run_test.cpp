// The file-manager run's start: its options into the settings, the start errors, and the HTTP
// server's port check and bind failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "cli/argv.hpp"
#include "cli/run/filemanager.hpp"
#include "rt/runtime.hpp"

namespace {

using jsval::Value;
namespace run_fm = cli::run::filemanager;

// A command line that fails to parse is recorded as a test failure here, and the caller gets a
// default Value instead of an error it would have to unwrap.
Value fm_argv(const std::vector<std::string>& args) {
  auto r = cli::argv::parse(args);
  EXPECT_TRUE(r.has_value());
  return r ? *r : Value();
}

TEST(FilemanagerRun, SafeModeSwitch) {
  // The switch does not follow plain truthiness. The texts "no", "FALSE" and "0" read as off
  // although they are non-empty strings, while "off" and the empty string read as on. A change to
  // a truthiness test would break both groups.
  const std::pair<Value, bool> cases[] = {
      {Value(), false},      {Value(true), true},       {Value(false), false},    {Value(0), false},
      {Value(2), true},      {Value("no"), false},      {Value("FALSE"), false},  {Value("0"), false},
      {Value("off"), true},  {Value(""), true},         {Value::object(), true},  {Value::array(), true}};
  for (const auto& [v, on] : cases) EXPECT_EQ(run_fm::safe_mode_switch(&v), on);
  // A null pointer, which carries no option value, reads as off just like the default Value in the
  // first case.
  EXPECT_FALSE(run_fm::safe_mode_switch(nullptr));
}

TEST(FilemanagerRun, SettingsFromTheOptions) {
  // The port is given as 0 on purpose: the number is falsy, so the settings fall back to the
  // default 5409 checked below.
  auto normal = run_fm::build_state(fm_argv({"--filemanager", ".", "--port", "0"}), {});
  ASSERT_TRUE(normal);
  const auto& s = **normal;
  EXPECT_EQ(s.root, ".");
  EXPECT_FALSE(s.safe_mode());
  EXPECT_FALSE(s.is_admin);
  EXPECT_EQ(jsval::value::to_js_string(s.username), "admin");
  EXPECT_EQ(jsval::value::to_js_string(s.password), "pibok");
  EXPECT_EQ(jsval::value::to_js_string(s.host), "127.0.0.1");
  EXPECT_EQ(jsval::value::to_js_string(s.port), "5409");
  EXPECT_EQ(s.head_timeout, std::chrono::seconds(60));
  EXPECT_EQ(s.body_timeout, std::chrono::seconds(300));
  EXPECT_FALSE(s.idle_timeout);
  EXPECT_EQ(s.listing_cap, UINT64_MAX);
  EXPECT_EQ(s.auth_failure_delay, rt::Duration::zero());

  auto safe = run_fm::build_state(
      fm_argv({"--filemanager", ".", "--safe-mode", "--password", "s3cret", "--role", "admin", "--port", "70000"}), {});
  ASSERT_TRUE(safe);
  const auto& t = **safe;
  EXPECT_EQ(t.root, ".");
  // The root keeps the text of the option, while the canonical root is the resolved directory.
  // Here "." stays "." in one and becomes the current directory in the other.
  EXPECT_EQ(t.canonical_root, std::filesystem::current_path());
  EXPECT_TRUE(t.is_admin);
  EXPECT_EQ(t.idle_timeout, std::chrono::seconds(10));
  EXPECT_EQ(t.head_timeout, std::chrono::seconds(10));
  EXPECT_EQ(t.body_timeout, std::chrono::seconds(120));
  EXPECT_EQ(t.listing_cap, 50000u);
  EXPECT_EQ(t.auth_failure_delay, std::chrono::seconds(1));
  EXPECT_EQ(jsval::value::to_js_string(t.port), "70000");  // refused when the server starts
  EXPECT_TRUE(t.reject_reserved_names);
}

TEST(FilemanagerRun, StartErrors) {
  // A bare option, the value 0 and a path that does not exist share one text. In safe mode the
  // default password is refused whether it is left out or spelled out.
  const std::pair<std::vector<std::string>, std::string_view> cases[] = {
      {{"--filemanager"}, run_fm::kMissingPath},
      {{"--filemanager", "0"}, run_fm::kMissingPath},
      {{"--filemanager", "/no/such/path/here"}, run_fm::kMissingPath},
      {{"--filemanager", ".", "--safe-mode"}, run_fm::kDefaultPasswordRefused},
      {{"--filemanager", ".", "--safe-mode", "--password", "pibok"}, run_fm::kDefaultPasswordRefused},
  };
  for (const auto& [args, text] : cases) {
    auto r = run_fm::build_state(fm_argv(args), {});
    ASSERT_FALSE(r) << args.size();
    EXPECT_EQ(r.error(), text);
  }
  // The text "no" turns safe mode off, so the default password is accepted again.
  EXPECT_TRUE(run_fm::build_state(fm_argv({"--filemanager", ".", "--safe-mode", "no"}), {}));
}

TEST(FilemanagerRun, HttpStart) {
  rt::Runtime runtime;
  // A port that fails the check is a start error.
  auto bad = run_fm::build_state(fm_argv({"--filemanager", ".", "--port", "70000"}), {});
  // The settings take 70000 without complaint. The range check belongs to the start, so the
  // refusal shows up in start_http.
  ASSERT_TRUE(bad);
  auto started = runtime.block_on(run_fm::start_http(*bad, {}));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "RangeError [ERR_SOCKET_BAD_PORT]: Port should be >= 0 and < 65536. Received type number (70000).");

  // A port in use is a start error too.
  asio::io_context io;
  // Port 0 lets the system choose a free port, and the constructor binds and listens at once. The
  // acceptor has to outlive the start_http call below, or the address would no longer be in use.
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = holder.local_endpoint().port();
  auto busy = run_fm::build_state(fm_argv({"--filemanager", ".", "--port", std::to_string(port)}), {});
  ASSERT_TRUE(busy);
  auto refused = runtime.block_on(run_fm::start_http(*busy, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Error: listen EADDRINUSE: address already in use 127.0.0.1:" + std::to_string(port));

  // A free port: the server accepts.
  auto free_port = run_fm::build_state(fm_argv({"--filemanager", ".", "--port", "0", "--host", "localhost"}), {});
  ASSERT_TRUE(free_port);
  (*free_port)->port = Value(0.0);
  // The port was set to 0 on the settings themselves, because "--port 0" on the command line turns
  // into 5409. With 0 the system picks a free port for the listener.
  auto started_ok = runtime.block_on(run_fm::start_http(*free_port, {}));
  ASSERT_TRUE(started_ok) << started_ok.error();
  EXPECT_TRUE(started_ok->accept_task);
  // The close runs on the same runtime as the start, and it leaves the accept task empty, which
  // the next line checks.
  runtime.block_on(filemanager::server::close(*started_ok));
  EXPECT_FALSE(started_ok->accept_task);
}

}  // namespace
