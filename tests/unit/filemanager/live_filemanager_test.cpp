// The whole file manager on loopback, driven by curl: credentials and roles, containment of
// targets and links in both modes, downloads with ranges, the creation form, and the safe-mode
// limit on concurrent logins.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filemanager/conn.hpp"
#include "live_server.hpp"
#include "raw_client.hpp"

namespace {

using namespace filemanager;
namespace fs = std::filesystem;
using tw_test::run_command;

// Each test builds a scratch folder, starts one or two servers on it and checks the replies and
// what then exists on disk. Requests go out as shell curl commands whose printed output is cut
// into a CurlReply; where exact bytes, one kept connection or a missing reply matter, a raw socket
// is used instead. The bool parameter picks the mode, and expectations that differ between modes
// branch on it. Servers live in the fixture and report fatal errors from their own threads into a
// list there, so they must be gone before the fixture is.
struct CurlReply {
  std::string status_line;
  std::vector<std::string> header_lines;
  std::string body;
  // The code sits at offset 9, after "HTTP/1.1 ": in "HTTP/1.1 401 Unauthorized" that gives 401. A
  // request that got no reply has an empty status line and reads as 0, so it fails a status check
  // instead of throwing.
  int status() const { return status_line.size() >= 12 ? std::stoi(status_line.substr(9, 3)) : 0; }
  bool has(const std::string& line) const {
    return std::find(header_lines.begin(), header_lines.end(), line) != header_lines.end();
  }
  // Header names in order, without the writer's own (Date, Connection, Keep-Alive).
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& l : header_lines) {
      const std::string n = l.substr(0, l.find(':'));
      if (n != "Date" && n != "Connection" && n != "Keep-Alive") out.push_back(n);
    }
    return out;
  }
};

// Expects the output of curl -i, head first and then body. Without a blank line the result stays
// empty, with status 0.
CurlReply parse(const std::string& raw) {
  CurlReply r;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  // The cut falls before the last header's line end, so that line has no '\r' while the ones
  // before it do; hence the test before each pop_back.
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.status_line = line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    r.header_lines.push_back(line);
  }
  r.body = raw.substr(end + 4);
  return r;
}

class LiveFilemanager : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The process id and the mode keep test processes that run at the same time out of each
    // other's folder.
    dir = fs::temp_directory_path() / ("tw-live-" + std::to_string(::getpid()) + (GetParam() ? "-safe" : "-normal"));
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    // The unnamed stream is destroyed at the end of the statement, so the bytes are in the file
    // before a server can read it.
    std::ofstream(dir / "data.bin") << make_data(1000);
    std::ofstream(dir / "notes.TXT") << "hello";
    std::ofstream(dir / "archive.tar.gz") << "gz";
    std::ofstream(dir / "Makefile") << "all:";
    std::ofstream(dir / "100%.txt") << "percent";
    std::ofstream(dir / "caf\xC3\xA9.txt") << "cafe";
    std::ofstream(dir / "empty.txt");
    // A link that leads out of the served folder. The containment test requests it by name and
    // through paths below it.
    fs::create_directory_symlink("/etc", dir / "etc");
    ::mkfifo((dir / "pipe").c_str(), 0600);
  }
  void TearDown() override {
    // Destroying a LiveServer closes it and waits for that. It has to happen here: on_fatal
    // captures this fixture, and the list and mutex it uses are declared after servers, so they
    // would otherwise be destroyed first.
    servers.clear();
    fs::remove_all(dir);
  }

  static std::string make_data(std::size_t n) {
    std::string s;
    // The letters repeat every 26 bytes, so a slice read from a slightly wrong offset differs:
    // byte 500 is 'g' (500 % 26 = 6), byte 501 is 'h'.
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }

  // Starts another server on the same folder and returns once it is listening, so a client can
  // connect at once. Earlier servers keep running and their references stay valid.
  tw_test::LiveServer& server(bool admin = true) {
    StateOptions o;
    o.root = dir.string();
    // This field alone makes the difference between the modes here; it is left unset outside safe
    // mode.
    if (GetParam()) o.canonical_root = fs::canonical(dir);
    o.username = jsval::Value("admin");
    o.password = jsval::Value("s3cret");
    o.role = jsval::Value(admin ? "admin" : "user");
    o.on_fatal = [this](std::string text) {
      // The server's runtime has two workers, so this can run on another thread than the test's.
      std::lock_guard lk(fatal_mutex);
      fatal.push_back(std::move(text));
    };
    servers.push_back(std::make_unique<tw_test::LiveServer>(make_state(std::move(o)), conn::handle_request));
    return *servers.back();
  }

  CurlReply curl(tw_test::LiveServer& s, const std::string& args, const std::string& path) {
    // The URL stands in single quotes so that the shell leaves % and & alone; args are pasted in
    // bare, so callers quote their own values. A request that exceeds 20 seconds yields status 0
    // unless a head had already arrived.
    return parse(run_command("curl -s -i --max-time 20 " + args + " '" + s.url(path) + "'"));
  }

  fs::path dir;
  // Held by pointer so that growing the vector does not move a server a test still refers to.
  std::vector<std::unique_ptr<tw_test::LiveServer>> servers;
  std::mutex fatal_mutex;
  std::vector<std::string> fatal;
};

const std::string kLogin = "-u admin:s3cret";

TEST_P(LiveFilemanager, CredentialsAndRoles) {
  auto& s = server();
  // The path does not exist, yet 401 is expected and not 404: a client without credentials learns
  // nothing about which files there are.
  const CurlReply none = curl(s, "", "/no/such/file");
  EXPECT_EQ(none.status_line, "HTTP/1.1 401 Unauthorized");
  EXPECT_TRUE(none.has("WWW-Authenticate: Basic realm=\"Filemanager\""));
  EXPECT_EQ(none.body, "Authentication required.");
  for (const auto& l : none.header_lines) EXPECT_FALSE(l.starts_with("Content-Type")) << l;

  EXPECT_EQ(curl(s, "-u admin:wrong", "/").status(), 401);
  // curl splits at the first colon, so the password sent is "s3cret:x". A check that stopped at
  // the second colon would let it in.
  EXPECT_EQ(curl(s, "-u admin:s3cret:x", "/").status(), 401);
  const CurlReply page = curl(s, kLogin, "/");
  EXPECT_EQ(page.status(), 200);
  EXPECT_TRUE(page.has("Content-Type: text/html"));
  EXPECT_NE(page.body.find("<form method=\"POST\""), std::string::npos);

  // The same login with the lesser role. Hiding the form is not enough, so the POST is also sent
  // directly and the disk is checked.
  auto& user = server(false);
  const CurlReply user_page = curl(user, kLogin, "/");
  EXPECT_EQ(user_page.status(), 200);
  EXPECT_EQ(user_page.body.find("<form"), std::string::npos);
  const CurlReply post = curl(user, kLogin + " -d item_type=folder -d name=nope", "/");
  EXPECT_EQ(post.status(), 403);
  EXPECT_EQ(post.body, "Forbidden: Only admin users can create files.");
  EXPECT_FALSE(fs::exists(dir / "nope"));
}

TEST_P(LiveFilemanager, TargetsAndLinksStayInsideTheFolder) {
  auto& s = server();
  for (const char* path : {"/../etc/passwd", "/%2e%2e/etc/passwd", "/sub/../../etc/passwd", "/etc/passwd", "/etc",
                           "/etc/", "/%2E%2E/"}) {
    // Without --path-as-is curl would resolve the dot segments itself and send "/../etc/passwd" as
    // "/etc/passwd", which tests only the link.
    const CurlReply r = curl(s, kLogin + " --path-as-is", path);
    EXPECT_EQ(r.status(), 403) << path;
    EXPECT_EQ(r.body, "Forbidden") << path;
  }
  // %00 decodes to a zero byte. Taken as a C string the name would end there and serve data.bin.
  const CurlReply nul = curl(s, kLogin, "/data.bin%00.txt");
  EXPECT_EQ(nul.status(), 400);
  // The link is not listed either.
  EXPECT_EQ(curl(s, kLogin, "/").body.find("href=\"/etc\""), std::string::npos);
  // A POST through the link is refused and creates nothing.
  const CurlReply post = curl(s, kLogin + " -d item_type=folder -d name=tw-should-not-exist -d directory=/etc", "/");
  EXPECT_EQ(post.status(), 403);
  EXPECT_FALSE(fs::exists("/etc/tw-should-not-exist"));
  // A link that stays inside is followed, for GET and for creation alike.
  fs::create_directory_symlink(dir / "sub", dir / "inside");
  std::ofstream(dir / "sub/seen.txt") << "seen";
  EXPECT_EQ(curl(s, kLogin, "/inside/seen.txt").body, "seen");
  EXPECT_EQ(curl(s, kLogin + " -d item_type=folder -d name=made -d directory=/inside", "/").status(), 302);
  // Checked through the real folder, which shows that the creation followed the link.
  EXPECT_TRUE(fs::is_directory(dir / "sub/made"));
  EXPECT_EQ(curl(s, kLogin + " -d item_type=file -d name=inside/new.txt", "/").status(), 302);
  EXPECT_TRUE(fs::is_regular_file(dir / "sub/new.txt"));
  // A folder that already exists counts as success, even when reached by a link, but a file may
  // not take a name in use.
  EXPECT_EQ(curl(s, kLogin + " -d item_type=folder -d name=inside", "/").status(), 302);
  EXPECT_EQ(curl(s, kLogin + " -d item_type=file -d name=inside", "/").status(), 409);
  EXPECT_TRUE(fatal.empty());
}

TEST_P(LiveFilemanager, DownloadsAndRanges) {
  auto& s = server();
  const CurlReply whole = curl(s, kLogin, "/data.bin");
  EXPECT_EQ(whole.status(), 200);
  // names() keeps the order of arrival, so these lists fix the order of the headers as well as
  // their presence. Safe mode appends two more.
  std::vector<std::string> want200{"Content-Length", "Content-Type", "Accept-Ranges", "Content-Disposition"};
  if (GetParam()) want200.insert(want200.end(), {"X-Content-Type-Options", "X-Frame-Options"});
  EXPECT_EQ(whole.names(), want200);
  EXPECT_TRUE(whole.has("Content-Length: 1000"));
  EXPECT_TRUE(whole.has("Content-Type: application/octet-stream"));
  EXPECT_TRUE(whole.has("Content-Disposition: attachment; filename=\"data.bin\"; filename*=UTF-8''data.bin"));
  EXPECT_EQ(whole.body, make_data(1000));

  const CurlReply first = curl(s, kLogin + " -r 0-99", "/data.bin");
  EXPECT_EQ(first.status(), 206);
  std::vector<std::string> want206{"Content-Range", "Accept-Ranges", "Content-Length", "Content-Type",
                                   "Content-Disposition"};
  if (GetParam()) want206.insert(want206.end(), {"X-Content-Type-Options", "X-Frame-Options"});
  EXPECT_EQ(first.names(), want206);
  EXPECT_TRUE(first.has("Content-Range: bytes 0-99/1000"));
  // Both ends of a range are inclusive, so 0-99 is 100 bytes.
  EXPECT_EQ(first.body, make_data(1000).substr(0, 100));
  const CurlReply tail = curl(s, kLogin + " -r 500-", "/data.bin");
  EXPECT_TRUE(tail.has("Content-Range: bytes 500-999/1000"));
  EXPECT_EQ(tail.body, make_data(1000).substr(500));
  // Of several ranges only the first is answered, as a plain 206 of 100 bytes.
  const CurlReply list = curl(s, kLogin + " -r 0-99,200-299", "/data.bin");
  EXPECT_TRUE(list.has("Content-Range: bytes 0-99/1000"));
  EXPECT_EQ(list.body.size(), 100u);
  // Past the end: 416 with the size. A range that cannot be read is the request's failure: 400 in
  // both modes, and the run goes on.
  for (const char* unsatisfiable : {"1000-", "0-1000"}) {
    // The last offset of a 1000-byte file is 999, so 0-1000 is one too far; it is refused, not
    // shortened to 0-999.
    const CurlReply r = curl(s, kLogin + " -r " + unsatisfiable, "/data.bin");
    EXPECT_EQ(r.status(), 416) << unsatisfiable;
    EXPECT_TRUE(r.has("Content-Range: bytes */1000")) << unsatisfiable;
  }
  for (const char* malformed : {"-500", "9-5"}) {
    const CurlReply r = curl(s, kLogin + " -r " + malformed, "/data.bin");
    EXPECT_EQ(r.status(), 400) << malformed;
    EXPECT_EQ(r.body, "Bad Request") << malformed;
  }
  EXPECT_TRUE(fatal.empty());
  EXPECT_EQ(curl(s, kLogin, "/data.bin").status(), 200);  // the run goes on

  // The cases cover an extension in capitals, a double extension where the last part decides, no
  // extension at all, and an empty file.
  struct Type {
    const char* path;
    const char* type;
  } types[] = {{"/notes.TXT", "text/plain"}, {"/archive.tar.gz", "application/x-gzip"},
               {"/Makefile", "application/octet-stream"}, {"/empty.txt", "text/plain"}};
  for (const auto& t : types) EXPECT_TRUE(curl(s, kLogin, t.path).has(std::string("Content-Type: ") + t.type)) << t.path;
  EXPECT_TRUE(curl(s, kLogin, "/empty.txt").has("Content-Length: 0"));
  EXPECT_EQ(curl(s, kLogin, "/missing").status(), 404);
  EXPECT_EQ(curl(s, kLogin, "/missing").body, "File Not Found");
  // A FIFO is listed but never opened.
  EXPECT_EQ(curl(s, kLogin, "/pipe").status(), 403);

  // Names that need encoding work through their listed links.
  const CurlReply cafe = curl(s, kLogin, "/caf%C3%A9.txt");
  // The two UTF-8 bytes of the accented letter become one underscore in the plain filename, while
  // filename* carries both percent-encoded.
  EXPECT_EQ(cafe.status(), 200);
  EXPECT_TRUE(cafe.has("Content-Disposition: attachment; filename=\"caf_.txt\"; filename*=UTF-8''caf%C3%A9.txt"));
  EXPECT_EQ(cafe.body, "cafe");
  const std::string page = curl(s, kLogin, "/").body;
  // The percent sign of "100%.txt" must itself be encoded, or the link would hold a broken escape.
  EXPECT_NE(page.find("href=\"/100%25.txt\""), std::string::npos);
  EXPECT_EQ(curl(s, kLogin, "/100%25.txt").body, "percent");
}

TEST_P(LiveFilemanager, CreationForm) {
  auto& s = server();
  const std::string origin = " -H 'Origin: " + s.url("") + "'";
  // The name decodes to a/b, so both levels are made below sub. The redirect leads back to the
  // request target, not to the new folder.
  const CurlReply folder = curl(s, kLogin + origin + " --data 'item_type=folder&name=a%2Fb&directory=sub'", "/sub");
  EXPECT_EQ(folder.status(), 302);
  EXPECT_TRUE(folder.has("Location: /sub"));
  EXPECT_TRUE(fs::is_directory(dir / "sub/a/b"));
  EXPECT_EQ(curl(s, kLogin + " --data 'item_type=folder&name=a%2Fb&directory=sub'", "/").status(), 302);

  const CurlReply made = curl(s, kLogin + " --data 'item_type=file&name=new.txt'", "/");
  EXPECT_EQ(made.status(), 302);
  EXPECT_TRUE(fs::is_regular_file(dir / "new.txt"));
  const CurlReply again = curl(s, kLogin + " --data 'item_type=file&name=new.txt'", "/");
  EXPECT_EQ(again.status(), 409);
  EXPECT_EQ(again.body, "Conflict: File already exists.");
  EXPECT_EQ(curl(s, kLogin + " --data 'item_type=file&name=sub'", "/").status(), 409);
  EXPECT_EQ(curl(s, kLogin + " --data 'item_type=File&name=x'", "/").body, "Bad Request: Missing or invalid form data.");
  EXPECT_EQ(curl(s, kLogin + " --data 'item_type=file&name='", "/").status(), 400);
  // A field given twice is answered with 500, unlike a missing or empty one, which gives 400.
  EXPECT_EQ(curl(s, kLogin + " --data 'item_type=file&name=x&directory=a&directory=b'", "/").status(), 500);
  EXPECT_EQ(curl(s, kLogin + " --data 'item_type=folder&name=..&directory=.'", "/").status(), 403);
  EXPECT_EQ(curl(s, kLogin + " --data 'item_type=file&name=a%00b'", "/").status(), 400);
  // The name a%00b must not be cut at its zero byte and leave an item called "a".
  EXPECT_FALSE(fs::exists(dir / "a"));

  // The redirect target is the decoded request target: encoded in safe mode; outside it a
  // character above U+00FF cannot go into the header, so the item is made and 500 "Found" comes.
  const CurlReply euro = curl(s, kLogin + " --data 'item_type=folder&name=euro'", "/%E2%82%AC");
  // Holds in both modes, since the folder is made before the reply is built.
  EXPECT_TRUE(fs::is_directory(dir / "euro"));
  if (GetParam()) {
    EXPECT_EQ(euro.status(), 302);
    EXPECT_TRUE(euro.has("Location: /%E2%82%AC"));
    const CurlReply head = curl(s, kLogin + " -I", "/");
    EXPECT_EQ(head.status(), 405);
    EXPECT_TRUE(head.has("Allow: GET, POST"));
  } else {
    EXPECT_EQ(euro.status_line, "HTTP/1.1 500 Found");
    EXPECT_EQ(euro.body, "Error creating folder.");
  }
}

TEST_P(LiveFilemanager, FailuresAndRequestsWithoutReply) {
  auto& s = server();
  tw_test::RawClient bad(s.port());
  // The last escape has only one hex digit. The request carries no credentials either, so the 400
  // shows that the target is decoded before the login is checked.
  ASSERT_TRUE(bad.send("GET /%E0%A4%A HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string reply = bad.read_until_close();
  // In both modes: a malformed target is answered, and the run goes on.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
  // The body comes chunked: b is hexadecimal for the 11 bytes of "Bad Request", and the chunk of
  // size 0 ends it.
  EXPECT_TRUE(reply.ends_with("\r\n\r\nb\r\nBad Request\r\n0\r\n\r\n")) << reply;
  {
    std::lock_guard lk(fatal_mutex);
    EXPECT_TRUE(fatal.empty());
  }
  // Requests on one kept connection, a body the GET route does not read drained in between.
  tw_test::RawClient kept(s.port());
  const std::string auth = "Authorization: Basic YWRtaW46czNjcmV0\r\n";
  // Both requests leave in one send. Were "abc" left unread, the second would begin as "abcGET".
  ASSERT_TRUE(kept.send("GET /notes.TXT HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Content-Length: 3\r\n\r\nabc" +
                        "GET /notes.TXT HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n"));
  for (int i = 0; i < 2; ++i) {
    // Bytes beyond the first reply stay in the client's buffer, so the second is found even if
    // both arrive together.
    const auto r = kept.read_response();
    ASSERT_TRUE(r) << i;
    EXPECT_TRUE(r->ends_with("\r\n\r\nhello")) << *r;
  }
  if (!GetParam()) {
    // HEAD outside safe mode: no reply; the server reads on until the client goes.
    tw_test::RawClient head(s.port());
    ASSERT_TRUE(head.send("HEAD / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n\r\n"));
    // Ends only the sending direction: the server sees the end of the requests, while a reply
    // could still be received.
    head.shutdown_write();
    EXPECT_EQ(head.read_until_close(), "");
  }
}

// Login metering is a safe-mode rule.
class LiveSafeFilemanager : public LiveFilemanager {};

TEST_P(LiveSafeFilemanager, NineParallelLogins) {
  auto& s = server();
  // Each prints its status; the lines come in the order the replies arrive.
  std::string cmd = "(";
  for (int i = 0; i < 9; ++i)
    cmd += "curl -s -o /dev/null -w '%{http_code}\\n' --max-time 30 -u admin:wrong '" + s.url("/") + "' & ";
  // wait holds the subshell open until the nine background requests finish, so the output is
  // complete when run_command returns.
  cmd += "wait)";
  const std::string out = run_command(cmd);
  std::vector<std::string> codes;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) codes.push_back(l);
  // Must stop the test on failure, because codes[0] is read next.
  ASSERT_EQ(codes.size(), 9u) << out;
  // The refusal comes first, at once; the eight checks follow one after another.
  EXPECT_EQ(codes[0], "429");
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "401"), 8);
  // With the eight checks finished their places are free again, so a further wrong login gets 401,
  // not 429.
  const CurlReply r = curl(s, "-u admin:wrong", "/");
  EXPECT_EQ(r.status(), 401);
}

INSTANTIATE_TEST_SUITE_P(Modes, LiveFilemanager, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Safe") : std::string("Normal"); });

// Tests belong to the suite they are named with, so the derived fixture runs only the login test
// and does not repeat the others.
INSTANTIATE_TEST_SUITE_P(Modes, LiveSafeFilemanager, ::testing::Values(true),
                         [](const auto&) { return std::string("Safe"); });

}  // namespace
