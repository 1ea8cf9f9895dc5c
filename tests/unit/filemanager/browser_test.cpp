// The listing page in a real browser: headless chromium, driven over its DevTools protocol by
// tests/browser/listing.mjs, against the file manager on loopback (the admin in safe mode, so
// the browser's own Host and Origin headers pass the safe-mode rules; a user in normal mode).
// A screenshot of the listing is kept under the build tree's test-artifacts/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "filemanager/conn.hpp"
#include "live_server.hpp"

namespace {

using namespace filemanager;
namespace fs = std::filesystem;

std::shared_ptr<FilemanagerState> browser_state(const fs::path& root, bool safe, bool admin) {
  StateOptions o;
  o.root = root.string();
  if (safe) o.canonical_root = fs::canonical(root);
  o.username = jsval::Value("admin");
  o.password = jsval::Value("s3cret");
  o.role = jsval::Value(admin ? "admin" : "user");
  return make_state(std::move(o));
}

TEST(Browser, ListingRendersAndTheFormCreatesAFolder) {
  const char* env_chromium = std::getenv("CHROMIUM");
  const std::string chromium = env_chromium ? env_chromium : "/usr/bin/chromium";
  const fs::path scripts = TW_BROWSER_TESTS;
  if (!fs::exists(chromium)) GTEST_SKIP() << "no chromium at " << chromium << " (scripts/setup installs it)";
  if (!fs::exists(scripts / "node_modules/playwright-core"))
    GTEST_SKIP() << "playwright-core is not installed in " << scripts << " (scripts/setup installs it)";
  if (tw_test::run_command("command -v node").empty()) GTEST_SKIP() << "node is not installed";

  const fs::path dir = fs::temp_directory_path() / ("tw-browser-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "docs");
  std::ofstream(dir / "hello.txt") << "hello";
  std::ofstream(dir / "caf\u00e9.txt") << "coffee";
  const fs::path artifacts = TW_TEST_ARTIFACTS;
  fs::create_directories(artifacts);
  const fs::path shot = artifacts / "filemanager-listing.png";
  fs::remove(shot);
  std::string out;
  {
    tw_test::LiveServer admin(browser_state(dir, true, true), conn::handle_request);
    tw_test::LiveServer user(browser_state(dir, false, false), conn::handle_request);
    out = tw_test::run_command("cd '" + scripts.string() + "' && timeout 120 node listing.mjs '" + admin.url("/") +
                               "' '" + user.url("/") + "' '" + shot.string() + "' 2>&1");
  }
  EXPECT_EQ(out, "ok\n");
  EXPECT_TRUE(fs::is_directory(dir / "docs/made-in-browser"));
  EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0);
  fs::remove_all(dir);
}

}  // namespace
