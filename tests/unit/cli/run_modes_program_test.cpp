// Black-box runs of the program's run modes: the file manager's start errors and bind failures on
// the real program; the banner, Ctrl-C, fatal messages, node saving and the safe-mode connection
// limit on the program built with a stand-in for the tunnel facade.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../filemanager/raw_client.hpp"
#include "child_process.hpp"
#include "held_port.hpp"
#include "qr_reader.hpp"
#include "run_program.hpp"

namespace {

using tw_test::ChildProcess;
using tw_test::EnvChange;
using tw_test::HeldPort;
using tw_test::RawClient;

const std::string kReal = TIDEWISP_PROGRAM;
const std::string kStandIn = TIDEWISP_STAND_IN;

std::vector<EnvChange> quiet_env(std::optional<std::string> script = std::nullopt) {
  return {EnvChange{"PONDRAKE_LOG", std::nullopt}, EnvChange{"NO_COLOR", "1"},
          EnvChange{"PONDRAKE_LAN_DISCOVERY", "0"}, EnvChange{"TW_STAND_IN", std::move(script)}};
}

class RunModesProgram : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tw-modes-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir / "share"); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string share() const { return (dir / "share").string(); }
};

TEST_F(RunModesProgram, FilemanagerStartErrors) {
  const std::string range = "RangeError [ERR_SOCKET_BAD_PORT]: Port should be >= 0 and < 65536. Received ";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--filemanager"}, "Error: INCORRECT OR NO PATH SPECIFIED\n"},
      // (With the number 0 the option is not truthy, so the file manager is not the mode at all.)
      {{"--filemanager", share(), "--safe-mode"},
       "Error: --safe-mode refuses the default password; set --password (and --username)\n"},
      {{"--filemanager", share(), "--safe-mode", "--password", "pibok"},
       "Error: --safe-mode refuses the default password; set --password (and --username)\n"},
      {{"--filemanager", share(), "--port", "70000"}, range + "type number (70000).\n"},
  };
  for (const auto& c : cases) {
    const auto r = tw_test::run_program(kReal, c.args, quiet_env());
    EXPECT_EQ(r.err, c.err) << c.args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
  }
}

// The HTTP server's bind fails before any tunnel starts: the listen message, exit code 1, no banner.
TEST_F(RunModesProgram, FilemanagerBindFailuresEndTheRunBeforeTheTunnel) {
  HeldPort held;
  const std::string port = std::to_string(held.port());
  for (const auto& program : {kReal, kStandIn}) {
    const auto busy = tw_test::run_program(program, {"--filemanager", share(), "--port", port}, quiet_env());
    EXPECT_EQ(busy.err, "Error: listen EADDRINUSE: address already in use 127.0.0.1:" + port + "\n");
    EXPECT_EQ(busy.out, "");
    EXPECT_EQ(busy.exit_code, 1);
  }
  // An address this host does not have.
  const auto absent =
      tw_test::run_program(kStandIn, {"--filemanager", share(), "--host", "192.0.2.1", "--port", port}, quiet_env());
  EXPECT_EQ(absent.err, "Error: listen EADDRNOTAVAIL: address not available 192.0.2.1:" + port + "\n");
  EXPECT_EQ(absent.exit_code, 1);
}

TEST_F(RunModesProgram, FilemanagerCtrlCClosesInOrderWithExit130) {
  HeldPort slot;
  const std::string port = slot.release();
  ChildProcess fm(kStandIn, {"--filemanager", share(), "--port", port, "--log", "--role", "admin"}, quiet_env());
  ASSERT_TRUE(fm.wait_for_output("Tidewisp Filemanager Started")) << fm.err();
  ASSERT_TRUE(fm.wait_for_output("Connected to key: ")) << fm.err();
  EXPECT_NE(fm.out().find(" Username: admin Role: admin "), std::string::npos);
  EXPECT_NE(fm.out().find("Tidewisp is now listening on \x1b[0m127.0.0.1:" + port), std::string::npos);
  // The HTTP server serves the folder to the default login (admin:pibok).
  RawClient client(static_cast<std::uint16_t>(std::stoi(port)));
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46cGlib2s=\r\n\r\n"));
  const auto reply = client.read_response();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 ")) << *reply;

  fm.send_signal(SIGINT);
  const auto r = fm.finish();
  EXPECT_EQ(r.exit_code, 130) << r.err;
  const auto destroying = r.out.find("[INFO]\x1b[0m Destroying server\n");
  const auto cleared = r.out.find("[INFO]\x1b[0m Cleared DHT refresh interval\n");
  const auto destroyed = r.out.find("[INFO]\x1b[0m Server destroyed\n");
  ASSERT_NE(destroying, std::string::npos) << r.out;
  ASSERT_NE(cleared, std::string::npos);
  ASSERT_NE(destroyed, std::string::npos);
  EXPECT_LT(destroying, cleared);
  EXPECT_LT(cleared, destroyed);
  EXPECT_EQ(r.err, "");
}

TEST_F(RunModesProgram, FilemanagerCtrlCWithoutLogAndASecondCtrlC) {
  {
    HeldPort slot;
    ChildProcess fm(kStandIn, {"--filemanager", share(), "--port", slot.release()}, quiet_env());
    ASSERT_TRUE(fm.wait_for_output("Connected to key: "));
    fm.send_signal(SIGINT);
    const auto r = fm.finish();
    EXPECT_EQ(r.exit_code, 130);
    EXPECT_EQ(r.out.find("[INFO]"), std::string::npos);
  }
  {
    // The close stops after its first step; a second Ctrl-C ends the run at once.
    HeldPort slot;
    ChildProcess fm(kStandIn, {"--filemanager", share(), "--port", slot.release(), "--log"},
                    quiet_env("destroy-hangs"));
    ASSERT_TRUE(fm.wait_for_output("Connected to key: "));
    fm.send_signal(SIGINT);
    ASSERT_TRUE(fm.wait_for_output("Destroying server"));
    fm.send_signal(SIGINT);
    const auto r = fm.finish();
    EXPECT_EQ(r.exit_code, 130);
    EXPECT_EQ(r.out.find("Server destroyed"), std::string::npos);
  }
}

// A target that cannot be decoded is answered with 400; the run goes on.
TEST_F(RunModesProgram, FilemanagerBadTargetIsAnsweredAndTheRunGoesOn) {
  HeldPort slot;
  const std::string port = slot.release();
  ChildProcess fm(kStandIn, {"--filemanager", share(), "--port", port}, quiet_env());
  ASSERT_TRUE(fm.wait_for_output("Connected to key: ")) << fm.err();
  RawClient client(static_cast<std::uint16_t>(std::stoi(port)));
  ASSERT_TRUE(client.send("GET /%E0%A4%A HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46cGlib2s=\r\n\r\n"));
  const auto reply = client.read_response();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 400 ")) << *reply;
  fm.send_signal(SIGINT);
  const auto r = fm.finish();
  EXPECT_EQ(r.exit_code, 130);
  EXPECT_EQ(r.err, "");
}

TEST_F(RunModesProgram, FatalMessagesEndTheRunsWithExit1) {
  HeldPort slot;
  const auto fm = tw_test::run_program(kStandIn, {"--filemanager", share(), "--port", slot.release()},
                                       quiet_env("fatal=the tunnel gave up"));
  EXPECT_EQ(fm.exit_code, 1);
  EXPECT_EQ(fm.err, "the tunnel gave up\n");
  EXPECT_NE(fm.out.find("Tidewisp Filemanager Started"), std::string::npos);

  const auto live = tw_test::run_program(kStandIn, {"--live", "8080"}, quiet_env("fatal=listen failed"));
  EXPECT_EQ(live.exit_code, 1);
  EXPECT_EQ(live.err, "listen failed\n");
  EXPECT_NE(live.out.find("Tidewisp TCP Server Started"), std::string::npos);
  EXPECT_NE(live.out.find("\u2584\u2584\u2584"), std::string::npos);  // the QR code

  const auto start = tw_test::run_program(kStandIn, {"--connect", "somekey"}, quiet_env("start-error=Key is empty"));
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(start.err, "Key is empty\n");
  EXPECT_EQ(start.out, "");
}

// The QR code under a server's banner reads back as the connection string the banner shows.
TEST_F(RunModesProgram, ServerBannerQrCodeDecodesToTheConnectionString) {
  if (::access(tw_test::kZbarImg, X_OK) != 0) GTEST_SKIP() << "zbarimg is missing (scripts/setup installs zbar-tools)";
  for (const bool is_public : {false, true}) {
    std::vector<std::string> args{"--live", "8080"};
    if (is_public) args.push_back("--public");
    const auto r = tw_test::run_program(kStandIn, args, quiet_env("fatal=stop"));
    ASSERT_EQ(r.exit_code, 1);
    const std::string mark = "Connect with key: \x1b[2m";
    const auto at = r.out.find(mark);
    ASSERT_NE(at, std::string::npos) << r.out;
    // The box pads the row before the closing reset: the key ends at the first blank.
    const auto start = at + mark.size();
    const std::string shown = r.out.substr(start, r.out.find_first_of(" \x1b", start) - start);
    EXPECT_TRUE(shown.starts_with(is_public ? "tw://0000" : "tw://s000")) << shown;
    const std::string frame_end = "\u2518\n";  // the box's bottom right corner
    const auto qr_at = r.out.find(frame_end);
    ASSERT_NE(qr_at, std::string::npos);
    const std::string drawing = r.out.substr(qr_at + frame_end.size());
    EXPECT_TRUE(drawing.starts_with("\u2584")) << "the QR code follows the frame directly";
    EXPECT_EQ(tw_test::decode_qr_drawing(drawing), shown);
  }
}

TEST_F(RunModesProgram, ServerCtrlCWithAndWithoutNodeSaving) {
  {
    // No node saving: no Ctrl-C handling, the signal ends the process.
    ChildProcess live(kStandIn, {"--live", "8080"}, quiet_env());
    ASSERT_TRUE(live.wait_for_output("Connect with key: "));
    live.send_signal(SIGINT);
    const auto r = live.finish();
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(live.term_signal(), SIGINT);
  }
  for (const bool filemanager : {false, true}) {
    // With --save-nodes: the final save, then exit code 130; the file is complete and fresh.
    const auto path = dir / (filemanager ? "fm-nodes.txt" : "nodes.txt");
    HeldPort slot;
    const std::vector<std::string> args =
        filemanager ? std::vector<std::string>{"--filemanager", share(), "--port", slot.release(), "--save-nodes",
                                               path.string()}
                    : std::vector<std::string>{"--live", "8080", "--save-nodes", path.string()};
    ChildProcess run(kStandIn, args, quiet_env("nodes"));
    ASSERT_TRUE(run.wait_for_output("key: "));
    run.send_signal(SIGINT);
    const auto r = run.finish();
    EXPECT_EQ(r.exit_code, 130) << r.err;
    std::ifstream in(path);
    std::string header, saved, node, rest;
    std::getline(in, header);
    std::getline(in, saved);
    std::getline(in, node);
    EXPECT_FALSE(std::getline(in, rest));
    EXPECT_EQ(header, "pondrake-nodes 1");
    ASSERT_TRUE(saved.starts_with("saved "));
    const auto when = std::stoll(saved.substr(6));
    EXPECT_LE(std::abs(when - static_cast<long long>(::time(nullptr))), 300);
    EXPECT_EQ(node, "127.0.0.1:49737");
    for (const auto& e : std::filesystem::directory_iterator(dir)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
  }
}

// In safe mode 32 connections are served at once; the 33rd is established by the system but waits
// until one of the 32 ends.
TEST_F(RunModesProgram, SafeModeThirtyThirdConnectionWaits) {
  HeldPort slot;
  const std::string port = slot.release();
  ChildProcess fm(kStandIn, {"--filemanager", share(), "--port", port, "--safe-mode", "--password", "s3cret"},
                  quiet_env());
  ASSERT_TRUE(fm.wait_for_output("Connected to key: ")) << fm.err();
  const auto p = static_cast<std::uint16_t>(std::stoi(port));
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(std::make_unique<RawClient>(p));
    ASSERT_TRUE(held.back()->send("GET /held HTTP/1.1\r\n"));  // a head that is not finished
  }
  RawClient waiting(p);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_FALSE(waiting.readable_now());
  held.front()->close();
  const auto reply = waiting.read_response();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 ")) << *reply;
  EXPECT_NE(reply->find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos);
  fm.send_signal(SIGINT);
  EXPECT_EQ(fm.finish().exit_code, 130);
}

}  // namespace
