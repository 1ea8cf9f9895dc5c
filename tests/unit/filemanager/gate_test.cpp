// Path containment (lexical, reserved names, canonical) and the access gate's decisions, as
// tables; the login metering of safe mode on the test clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "filemanager/conn.hpp"
#include "filemanager/route.hpp"
#include "filemanager/route/safe.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace {

using namespace filemanager;
namespace fs = std::filesystem;

std::shared_ptr<FilemanagerState> state_for(std::string root, bool safe, bool admin = true) {
  StateOptions o;
  o.root = std::move(root);
  if (safe) o.canonical_root = fs::path("/srv/share");
  o.username = jsval::Value("admin");
  o.password = jsval::Value("s3cret");
  o.role = jsval::Value(admin ? "admin" : "user");
  return make_state(std::move(o));
}

TEST(Containment, IsOutside) {
  struct Case {
    const char* root;
    const char* path;
    bool outside;
  } cases[] = {
      {"C:\\files", "C:\\files", false},      {"C:\\files", "C:\\files/", false},
      {"C:\\files", "C:\\files/sub", false},  {"C:\\files", "C:\\filesX", true},
      {"C:\\files", "C:\\other", true},       {"C:\\files", "C:\\files/C:/x", true},
      {"C:\\files", "c:\\files/a", true},     {"C:\\files", "/x", true},
      {"/srv/share", "/srv/share/../etc", true}, {"/srv/share", "srv/share/a", true},
      {"/srv/share", "/srv/share/a.txt:s", true}, {".", "x", false}, {".", "../x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(route::safe::is_outside(c.root, c.path), c.outside) << c.root << " " << c.path;
}

TEST(Containment, ReservedNamesInSafeModeOnly) {
  auto safe = state_for("/srv/share", true);
  auto normal = state_for("/srv/share", false);
  for (const char* name : {"con", "Con.txt", "LPT9.log", "com\xC2\xB9", "NUL .txt", "a.", "a ", "conin$", "CONOUT$"}) {
    const std::string path = "/srv/share/docs/" + std::string(name);
    EXPECT_TRUE(route::safe::is_reserved_name(*safe, path)) << name;
    EXPECT_FALSE(route::safe::is_reserved_name(*normal, path)) << name;
  }
  for (const char* name : {"console", "COM10", "LPT", "auxiliary.txt", "a.b"})
    EXPECT_FALSE(route::safe::is_reserved_name(*safe, "/srv/share/" + std::string(name))) << name;
  // Paths that do not line up with the root are the lexical check's business.
  EXPECT_FALSE(route::safe::is_reserved_name(*safe, "/other/con"));
}

class CanonicalWithin : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tw-canon-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "root/sub");
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", dir / "root/out");
    fs::create_directory_symlink(dir / "root/sub", dir / "root/in");
    root = fs::canonical(dir / "root");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir, root;
};

TEST_F(CanonicalWithin, LinksAreJudgedByTheirTargetsAndNewPathsByTheirAncestors) {
  const std::string r = (dir / "root").string();
  EXPECT_TRUE(route::safe::canonical_within_sync(r, root));
  EXPECT_TRUE(route::safe::canonical_within_sync(r + "/sub/new.txt", root));
  EXPECT_TRUE(route::safe::canonical_within_sync(r + "/missing/deeper/x", root));
  EXPECT_TRUE(route::safe::canonical_within_sync(r + "/in/x", root));
  EXPECT_FALSE(route::safe::canonical_within_sync(r + "/out", root));
  EXPECT_FALSE(route::safe::canonical_within_sync(r + "/out/new.txt", root));
  EXPECT_FALSE(route::safe::canonical_within_sync("/etc/passwd", root));
  EXPECT_FALSE(route::safe::canonical_within_sync((dir / "rootX").string(), root));
  // A root spelt with a trailing "/" compares the same.
  EXPECT_TRUE(route::safe::canonical_within_sync(r + "/sub", root.string() + "/"));
}

// Creation follows a link that stays within the root and refuses one that leads out, also when
// the path's check came before the link changed (the opened folder is what is checked).
TEST_F(CanonicalWithin, CreationFollowsLinksOnlyWithinTheRoot) {
  using route::safe::CreateResult;
  const std::string r = (dir / "root").string();
  struct Case {
    std::vector<std::string> components;
    bool folder;
    CreateResult result;
    fs::path made;  // what exists afterwards, when anything is made
  } cases[] = {
      {{"in", "x"}, true, CreateResult::Created, "root/sub/x"},
      {{"in", "x", "y"}, true, CreateResult::Created, "root/sub/x/y"},
      {{"in", "f.txt"}, false, CreateResult::Created, "root/sub/f.txt"},
      {{"in"}, true, CreateResult::Created, ""},  // a link to a folder within counts as one
      {{"in"}, false, CreateResult::Exists, ""},
      {{"out", "x"}, true, CreateResult::Failed, ""},
      {{"out", "f.txt"}, false, CreateResult::Failed, ""},
      {{"out"}, true, CreateResult::Failed, ""},
      {{"out"}, false, CreateResult::Exists, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.components.front() + "/" + c.components.back() + (c.folder ? " folder" : " file"));
    EXPECT_EQ(route::safe::create_below(r, c.components, c.folder, root), c.result);
    if (!c.made.empty()) EXPECT_TRUE(fs::exists(dir / c.made));
  }
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

HttpRequest request(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

// "admin:s3cret"
constexpr const char* kRight = "Basic YWRtaW46czNjcmV0";

std::string describe(const GateOutcome& g) {
  if (auto* get = std::get_if<GateGet>(&g)) return "GET " + get->path + " " + get->target;
  if (auto* post = std::get_if<GatePost>(&g)) return "POST " + post->target;
  const auto& reply = std::get<RouteReply>(g);
  if (std::holds_alternative<NoReply>(reply)) return "NoReply";
  if (auto* f = std::get_if<Failure>(&reply)) return "Failure " + f->text;
  const auto& resp = std::get<Reply>(reply).response;
  std::string out = std::to_string(resp.status);
  for (const auto& [n, v] : resp.headers) out += " [" + n + ": " + v + "]";
  if (auto* body = std::get_if<std::string>(&resp.body)) out += " " + *body;
  return out;
}

TEST(Gate, RepliesInTheirOrder) {
  auto normal = state_for("/srv/share", false);
  auto safe = state_for("/srv/share", true);
  auto user = state_for("/srv/share", false, false);
  const std::string unauthorized = "401 [WWW-Authenticate: Basic realm=\"Filemanager\"] Authentication required.";
  struct Case {
    std::shared_ptr<FilemanagerState> state;
    HttpRequest req;
    std::string want;
  } cases[] = {
      {normal, request("GET", "/%E0%A4%A", {}), "Failure URIError: URI malformed"},
      {normal, request("GET", "/nothing-here", {}), unauthorized},
      {normal, request("GET", "/", {{"authorization", ""}}), unauthorized},
      {normal, request("GET", "/", {{"authorization", "Basic"}}), "Failure " + std::string(route::kAuthorizationWithoutSpace)},
      {normal, request("GET", "/", {{"authorization", "Basic  YWRtaW46czNjcmV0"}}), unauthorized},
      {normal, request("GET", "/", {{"authorization", "Bearer YWRtaW46czNjcmV0"}}), "GET /srv/share/ /"},
      {normal, request("GET", "/a%20b", {{"authorization", kRight}}), "GET /srv/share/a b /a b"},
      {normal, request("GET", "/docs?x=1", {{"authorization", kRight}}), "GET /srv/share/docs?x=1 /docs?x=1"},
      // "admin:s3cre", "admin:s3cret:x" (the password is all after the first colon), "admin" alone.
      {normal, request("GET", "/", {{"authorization", "Basic YWRtaW46czNjcmU="}}), unauthorized},
      {normal, request("GET", "/", {{"authorization", "Basic YWRtaW46czNjcmV0Ong="}}), unauthorized},
      {normal, request("GET", "/", {{"authorization", "Basic YWRtaW4="}}), unauthorized},
      // URL-safe alphabet, no padding, white space inside.
      {normal, request("GET", "/", {{"authorization", "Basic YWRta\tW46czNjc\nmV0"}}), "GET /srv/share/ /"},
      {normal, request("GET", "/../x", {{"authorization", kRight}}), "403 [Content-Type: text/plain] Forbidden"},
      {normal, request("GET", "/%2e%2e/etc", {{"authorization", kRight}}), "403 [Content-Type: text/plain] Forbidden"},
      {normal, request("GET", "/C:/Windows", {{"authorization", kRight}}), "403 [Content-Type: text/plain] Forbidden"},
      {normal, request("GET", "/a%00b", {{"authorization", kRight}}), "400 [Content-Type: text/plain] Bad Request"},
      {normal, request("HEAD", "/", {{"authorization", kRight}}), "NoReply"},
      {normal, request("POST", "/", {{"authorization", kRight}}), "POST /"},
      {user, request("POST", "/", {{"authorization", kRight}}),
       "403 [Content-Type: text/plain] Forbidden: Only admin users can create files."},
      {user, request("GET", "/", {{"authorization", kRight}}), "GET /srv/share/ /"},
      {safe, request("HEAD", "/", {{"authorization", kRight}}),
       "405 [Allow: GET, POST] [Content-Type: text/plain] Method Not Allowed"},
      {safe, request("GET", "/con", {{"authorization", kRight}}), "403 [Content-Type: text/plain] Forbidden"},
      {safe, request("GET", "/", {{"authorization", kRight}, {"host", "nas.lan"}}),
       "403 [Content-Type: text/plain] Forbidden: Host not allowed."},
      {safe, request("POST", "/", {{"authorization", kRight}, {"host", "localhost:5409"}, {"origin", "HTTP://LOCALHOST:5409"}}),
       "POST /"},
      {safe, request("POST", "/", {{"authorization", kRight}, {"host", "localhost:5409"}, {"origin", "http://localhost:5410"}}),
       "403 [Content-Type: text/plain] Forbidden: Cross-origin request."},
      {safe, request("POST", "/", {{"authorization", kRight}, {"origin", "http://localhost"}}),
       "403 [Content-Type: text/plain] Forbidden: Cross-origin request."},
      {safe, request("POST", "/", {{"authorization", kRight}}), "POST /"},
      {safe, request("GET", "/", {{"authorization", kRight}}), "GET /srv/share/ /"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(route::check_access(c.req, *c.state)), c.want) << c.req.method << " " << c.req.target;
  EXPECT_EQ(route::kAuthorizationWithoutSpace.size(), 167u);
}

TEST(Gate, HostRule) {
  for (const char* ok : {"localhost:5409", "127.0.0.1", "[::1]:5409", "[::1]", "printer.local", "MyBox",
                         "a.LOCALHOST", "[::ffff:1.2.3.4]"})
    EXPECT_TRUE(route::host_allowed(ok)) << ok;
  for (const char* bad : {"nas.lan", "localhost:", "[::1]:", "localhost:80:80", "0127.0.0.1", "", "[::1", "[fe80::1%eth0]",
                          "a..local", "ex_ample", "256.1.1.1", "[::1]x"})
    EXPECT_FALSE(route::host_allowed(bad)) << bad;
}

TEST(Gate, PasswordWithColons) {
  StateOptions o;
  o.root = "/srv";
  o.username = jsval::Value("admin");
  o.password = jsval::Value("a:b:c");
  auto s = make_state(std::move(o));
  // "admin:a:b:c", then "admin:a:b"
  EXPECT_EQ(describe(route::check_access(request("GET", "/", {{"authorization", "Basic YWRtaW46YTpiOmM="}}), *s)),
            "GET /srv/ /");
  EXPECT_EQ(describe(route::check_access(request("GET", "/", {{"authorization", "Basic YWRtaW46YTpi"}}), *s)).substr(0, 3),
            "401");
}

TEST(Gate, NumericCredentialsLogIn) {
  StateOptions o;
  o.root = "/srv";
  o.username = jsval::Value("admin");
  o.password = jsval::Value(1234.0);
  auto s = make_state(std::move(o));
  // "admin:1234"
  auto g = route::check_access(request("GET", "/", {{"authorization", "Basic YWRtaW46MTIzNA=="}}), *s);
  EXPECT_EQ(describe(g), "GET /srv/ /");
}

struct Done {
  int id;
  int status;
  rt::Duration at;
};

// One metered check, recorded when it ends (parameters, not captures: the frame owns them).
asio::awaitable<void> metered_login(int id, std::shared_ptr<FilemanagerState> state, std::shared_ptr<rt::TestClock> clock,
                                    rt::TimePoint t0, std::mutex* m, std::vector<Done>* done) {
  const HttpRequest req = request("GET", "/", {{"authorization", "Basic YWRtaW46d3Jvbmc="}});
  GateOutcome g = co_await conn::check_access_metered(req, *state);
  const int status = std::get<Reply>(std::get<RouteReply>(g)).response.status;
  std::lock_guard lk(*m);
  done->push_back({id, status, clock->now() - t0});
}

// Nine requests with wrong credentials at once in safe mode: the ninth is refused with 429 at
// once, the others are checked one at a time and leave one second apart.
TEST(LoginMetering, NinthConcurrentLoginIsRefusedAndFailuresAreSpaced) {
  auto clock = std::make_shared<rt::TestClock>();
  rt::Runtime runtime(rt::RuntimeOptions{.workers = 1, .clock = clock});
  auto state = state_for("/srv/share", true);
  std::mutex m;
  std::vector<Done> done;
  const rt::TimePoint t0 = clock->now();
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<rt::TaskHandle<void>> tasks;
    for (int i = 0; i < 9; ++i) tasks.push_back(rt::spawn(ex, metered_login(i, state, clock, t0, &m, &done)));
    auto settle = [&]() -> asio::awaitable<void> {
      for (int k = 0; k < 100; ++k) co_await asio::post(ex, asio::use_awaitable);
    };
    co_await settle();
    {
      std::lock_guard lk(m);
      EXPECT_EQ(done.size(), 1u);
      if (!done.empty()) {
        EXPECT_EQ(done[0].status, 429);
        EXPECT_EQ(done[0].at, rt::Duration::zero());
      }
    }
    EXPECT_EQ(state->logins_in_flight.load(), 8u);
    for (int second = 1; second <= 8; ++second) {
      clock->advance(std::chrono::seconds(1));
      co_await settle();
      std::lock_guard lk(m);
      EXPECT_EQ(done.size(), 1u + second) << "after " << second << " s";
    }
    for (auto& t : tasks) co_await t.join();
  }());
  ASSERT_EQ(done.size(), 9u);
  for (std::size_t k = 1; k < done.size(); ++k) {
    EXPECT_EQ(done[k].status, 401);
    EXPECT_EQ(done[k].at, std::chrono::seconds(k));
  }
  EXPECT_EQ(state->logins_in_flight.load(), 0u);
}

}  // namespace
