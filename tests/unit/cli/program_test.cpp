// Runs the real program over tables of command lines and compares what it prints, byte for byte.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace {

using tw_test::EnvChange;
using tw_test::ProgramResult;

const std::string kProgram = TIDEWISP_PROGRAM;
// The build has to define both macros, one path for the real program and one for the binary whose
// tunnel is replaced.
const std::string kStandIn = TIDEWISP_STAND_IN;

// What a run that passed every check says where its tunnel would start: such cases run the
// program with a stand-in tunnel, so that no case goes on the network.
const std::string kLiveRun = "the server tunnel would start here\n";
const std::string kConnectRun = "the client tunnel would start here\n";
// This copies the text of kLiveRun, so it must stay below it: objects in one source file are
// initialized in order of definition. The equal text also lets expect_cases recognise a file
// manager run.
const std::string kFmRun = kLiveRun;  // the file manager shares its port through a server tunnel

ProgramResult run(const std::vector<std::string>& args, const std::string& cwd = {}, bool reaches_run = false) {
  // A diagnostic filter inherited from the caller's shell would add lines to standard error.
  std::vector<EnvChange> env{EnvChange{"PONDRAKE_LOG", std::nullopt}};
  if (reaches_run) env.push_back(EnvChange{"TW_STAND_IN", "start-error-role"});
  return tw_test::run_program(reaches_run ? kStandIn : kProgram, args, env, cwd);
}

// A loopback port that was free a moment ago: the file manager binds it before its tunnel would
// start.
std::string free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port field asks the system for a free port. Since bind does not write the choice
  // back into the structure, getsockname has to read it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order, so it is converted before it becomes an option text.
  return std::to_string(ntohs(a.sin_port));
}

// Brackets keep empty arguments and embedded spaces visible in a failure message: {"--key", ""}
// shows as [--key][].
std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

// Lines end in \r\n, and trailing spaces, such as those after "session.", are part of the page. An
// editor that trims or rewraps this text breaks the comparison.
const std::string kGeneralPage =
    "\x1b[36mTidewisp CLI - Instantly share and connect to servers\x1b[0m\r\n"
    "\r\n"
    "\x1b[1mUsage:\x1b[0m\r\n"
    "  \x1b[33mtidewisp [command] [options]\x1b[0m\r\n"
    "\r\n"
    "  \r\n"
    "\x1b[1mCommands:\x1b[0m\r\n"
    "  \x1b[33m--help <command>|-h\x1b[0m     Display help information.\r\n"
    "  \x1b[33m--version|-v\x1b[0m            Display version information.\r\n"
    "  \x1b[33m--live <port>\x1b[0m           Start a Tidewisp server on <port>.\r\n"
    "  \x1b[33m--connect <key>\x1b[0m         Connect to a Tidewisp server.\r\n"
    "  \x1b[33m--filemanager\x1b[0m           Start a filemanager session.  \r\n"
    "  \x1b[33m--lookup <key>\x1b[0m          Lookup details for a Tidewisp connection key.\r\n"
    "\r\n"
    "\x1b[1mOptions:\x1b[0m\r\n"
    "  \x1b[33m--host <host>\x1b[0m           Specify the host address (default: 127.0.0.1).\r\n"
    "  \x1b[33m--udp\x1b[0m                   Use UDP instead of TCP.\r\n"
    "  \x1b[33m--public\x1b[0m                Start in public mode for sharing.\r\n"
    "  \x1b[33m--port <port>\x1b[0m           Use a custom port (default: 8989).\r\n"
    "  \x1b[33m--log\x1b[0m                   Enable the debug log.\r\n"
    "\r\n"
    "\x1b[1mExamples:\x1b[0m\r\n"
    "  \x1b[33mtidewisp --live 3000\x1b[0m      Start a server on port 3000.\r\n"
    "  \x1b[33mtidewisp --filemanager .\x1b[0m  Start filemanager in current directory.\r\n"
    "  \x1b[33mtidewisp <key>\x1b[0m            Connect to a server.\r\n"
    "\r\n"
    "\x1b[1mNotes:\x1b[0m\r\n"
    "  Treat private keys like SSH keys. Public keys are shareable, but secure sensitive data with passwords or "
    "connectors.\r\n"
    "\r\n";

// Two details look like slips but are compared as they stand: the --role line has no space before
// its description, and the --safe-mode line ends in a bare \n while its neighbours end in \r\n.
const std::string kFilemanagerPage =
    "\x1b[36mTidewisp CLI - Instantly share and connect to servers\x1b[0m\r\n"
    "  \x1b[36m\r\n"
    "Start a file server at given location.\x1b[0m    \r\n"
    "  \x1b[1mUsage:\x1b[0m\r\n"
    "  \x1b[33mtidewisp --filemanager <dir> [options]\x1b[0m\r\n"
    "  \r\n"
    "  \x1b[1mOptions:\x1b[0m\r\n"
    "  \x1b[33m--host <host>\x1b[0m      Use a custom host.\r\n"
    "  \x1b[33m--port <port>\x1b[0m      Use a custom port.\r\n"
    "  \x1b[33m--public\x1b[0m           Force the connection to use public mode (otherwise autodetected).\r\n"
    "  \x1b[33m--username <user>\x1b[0m  Set a custom username (Default: admin).\r\n"
    "  \x1b[33m--password <pass>\x1b[0m  Set a custom password (Default: pibok).\r\n"
    "  \x1b[33m--role <admin|user>\x1b[0mSet a user role.\r\n"
    "  \x1b[33m--safe-mode\x1b[0m        Harden the file server (needs --username and --password).\n"
    "    \r\n";

const std::string kConnectPage =
    "\x1b[36mTidewisp CLI - Instantly share and connect to servers\x1b[0m\r\n"
    "  \x1b[36m\r\n"
    "Connect to a Tidewisp server\x1b[0m    \r\n"
    "  \x1b[1mUsage:\x1b[0m\r\n"
    "  \x1b[33mtidewisp --connect <key> [options]\x1b[0m\r\n"
    "  \x1b[33mtidewisp <key> [options]\x1b[0m\r\n"
    "  \r\n"
    "  \x1b[1mOptions:\x1b[0m\r\n"
    "  \x1b[33m--host <address>\x1b[0m   Use a custom host.\r\n"
    "  \x1b[33m--udp\x1b[0m              Use UDP protocol.\r\n"
    "  \x1b[33m--port <port>\x1b[0m      Use a custom port.\r\n"
    "  \x1b[33m--public\x1b[0m           Force the connection to use public mode (otherwise autodetected).\r\n"
    "    \r\n";

// Unlike the connect and file manager pages, this one has no spacer line between the usage and the
// options, so the pages can't share one template without a switch for it.
const std::string kLivePage =
    "\x1b[36mTidewisp CLI - Instantly share and connect to servers\x1b[0m\r\n"
    "  \x1b[36m\r\n"
    "Reverse proxy a specific port\x1b[0m    \r\n"
    "  \x1b[1mUsage:\x1b[0m\r\n"
    "  \x1b[33mtidewisp --live <port> [options]\x1b[0m\r\n"
    "  \x1b[1mOptions:\x1b[0m\r\n"
    "  \x1b[33m--host <address>\x1b[0m   Use a custom host.\r\n"
    "  \x1b[33m--udp\x1b[0m              Use UDP protocol.\r\n"
    "  \x1b[33m--public\x1b[0m           Uses a different key to connect than the one used to start the server.\r\n"
    "  \x1b[33m--key <key>\x1b[0m        Set a custom key.\r\n"
    "    \r\n";

// One command line with its exact standard output, standard error and exit code. The expected
// error text also selects the binary that runs, see expect_cases.
struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int code;
};

void expect_cases(const std::vector<Case>& cases, const std::string& cwd = {}) {
  for (const auto& c : cases) {
    // A case is known to reach a tunnel by its expected error text alone. A new case that gets
    // that far must expect exactly one of these texts, or the real program is started and goes on
    // to its tunnel.
    const bool reaches_run = c.err == kLiveRun || c.err == kConnectRun;
    const ProgramResult r = run(c.args, cwd, reaches_run);
    // These are EXPECT checks, so a mismatch doesn't stop the table, and the arguments in the
    // message tell which case it was.
    EXPECT_EQ(r.out, c.out) << show(c.args);
    EXPECT_EQ(r.err, c.err) << show(c.args);
    EXPECT_EQ(r.exit_code, c.code) << show(c.args);
  }
}

TEST(Program, HelpPagesByteForByte) {
  // The sizes pin the expected texts themselves, so an accidental edit to a constant is reported
  // apart from a change in the program.
  EXPECT_EQ(kGeneralPage.size(), 1288u);
  EXPECT_EQ(kFilemanagerPage.size(), 695u);
  // Unknown topics such as "foo" and "5" fall back to the general page, and so does a topic after
  // -h. A value of 0 counts as not given, so "--version 0" and "--live 0" end on the general page
  // as well.
  expect_cases({
      {{}, kGeneralPage, "", 0},
      {{"--help"}, kGeneralPage, "", 0},
      {{"--help", "foo"}, kGeneralPage, "", 0},
      {{"--help", "5"}, kGeneralPage, "", 0},
      {{"-h", "live"}, kGeneralPage, "", 0},
      {{"-h"}, kGeneralPage, "", 0},
      {{"--help", "connect"}, kConnectPage, "", 0},
      {{"--help", "live"}, kLivePage, "", 0},
      {{"--help", "filemanager"}, kFilemanagerPage, "", 0},
      {{"--help=filemanager", "--help", "live"}, kGeneralPage, "", 0},  // an array: the general page
      {{"KEY", "--help", "connect"}, kConnectPage, "", 0},
      {{"--help", "--live", "80"}, kGeneralPage, "", 0},
      {{"-v"}, kGeneralPage, "", 0},           // no short form of --version
      {{"--version", "0"}, kGeneralPage, "", 0},
      {{"0"}, kGeneralPage, "", 0},            // a falsy first positional
      {{"--live", "0"}, kGeneralPage, "", 0},
  });
}

TEST(Program, VersionForms) {
  const std::string v = "2.4.4 (pondrake 0.1.62)\n";
  // The version wins over --live in either order, and it is printed before the --save-nodes path
  // is checked: "--version --save-nodes" succeeds although "--live 8080 --save-nodes" is an error.
  expect_cases({
      {{"--version"}, v, "", 0},
      {{"--version", "1"}, v, "", 0},
      {{"--version", "--live", "80"}, v, "", 0},
      {{"--live", "80", "--version"}, v, "", 0},
      {{"--version", "--save-nodes"}, v, "", 0},
  });
}

TEST(Program, ParseErrorsGoToStandardError) {
  // Parsing comes before help, so "--help --x=s --x.y.z 2" still fails. A dotted name sets a
  // nested property: "--x 1" stores a number, and "--x.y 2" then can't create y on it. These
  // failures leave standard output empty and exit with 1, while the validators print there and
  // exit with 2.
  expect_cases({
      {{"--=a=b"}, "", "Cannot read properties of null (reading '1')\n", 1},
      {{"--constructor"}, "", "(aliases[key] || []).forEach is not a function\n", 1},
      {{"--live", "80", "--__proto__", "x"}, "", "(aliases[key] || []).forEach is not a function\n", 1},
      {{"--x", "1", "--x.y", "2"}, "", "Cannot create property 'y' on number '1'\n", 1},
      {{"--help", "--x=s", "--x.y.z", "2"}, "", "Cannot create property 'y' on string 's'\n", 1},
      {{"--key\xff"}, "", "Error: argument 1 is not valid UTF-8\n", 1},
  });
}

constexpr const char* kRed = "\x1b[31m";
// The line break comes after the reset code, and red and yellow both rely on it, so the messages
// built below carry no newline of their own.
constexpr const char* kReset = "\x1b[0m\n";
std::string red(const std::string& m) { return kRed + m + kReset; }
std::string yellow(const std::string& m) { return "\x1b[33m" + m + kReset; }

const std::string kKeyEmpty = red("Error: Key can not be empty");
// A warning, not a refusal: the program goes on after it, so the cases below join it with whatever
// the rest of the command line prints.
const std::string kUdpWarning = yellow("Warning: localhost or 0.0.0.0 may not work properly within netcat with UDP.");
const std::string kKeyShort = red(
    "Error: A key should have a minimum length of 32 chars for security purposes. If you still wish to proceed use "
    "--force");
// Expected when --connect has a value and a truthy positional key is given too. "--connect KEY 0"
// passes, because the positional 0 is falsy.
const std::string kTwoStrings =
    red("Error: Are you trying to use two connection strings at once? Get some tidewisp --help");
// Shared by --live and --port, so the text does not tell which of the two was wrong.
const std::string kBadPort = red("Error: Given port is not a valid number. Run tidewisp --help to see examples");
const std::string kFmUdp = red("Error: You can't run filemanager in UDP mode.");
const std::string kFmLive = red(
    "Error: You can't start tidewisp server and filemanager at the same time. If you are trying to use filemanager on a "
    "specific local port use --port instead or see tidewisp --help");
const std::string kFmConnect = red(
    "Error: You tried to create a connection and start filemanager both at once. Start them separately and check your "
    "command for mistakes. See tidewisp --help");
const std::string kNoPath = red("Error: Given path does not exist");
// The space after the last quote is part of the message.
const std::string kRole = red("Error: Incorrect role set. Role can be either \"admin\" or \"user\" ");

// Gives the tests a scratch directory to use as the program's working directory, so relative paths
// such as "share" and "./missing" have a known answer.
class ProgramInDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process reuse the name, which works because TearDown removes the directory after each of
    // them.
    dir_ = std::filesystem::temp_directory_path() / ("tw-program-" + std::to_string(::getpid()));
    // This folder exists so that "--filemanager 123" can show that a numeric value is refused for
    // its type and not because the path is missing.
    std::filesystem::create_directories(dir_ / "123");
    std::filesystem::create_directories(dir_ / "share");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir() const { return dir_.string(); }
  std::filesystem::path dir_;
};

TEST_F(ProgramInDir, Validators) {
  // The two keys sit on either side of the 32-character minimum: 31 is refused unless --force is
  // given, and 32 passes.
  const std::string key31(31, 'k');
  const std::string key32(32, 'k');
  std::string astral16;  // 16 characters outside the BMP count 32 units
  for (int i = 0; i < 16; ++i) astral16 += "\U0001F600";
  // The table is built before the first program starts, so both free ports are picked up front.
  // Exit code 2 marks a refusal by a validator, 0 a printed page, and 1 a run that ended with an
  // error. A bare --filemanager passes the validators and fails later, hence its plain text on
  // standard error and code 1. The key 12345 parses as a number and escapes the length check, and
  // an empty key text passes where a bare --key does not. The host match is case-sensitive, so
  // LOCALHOST brings no warning.
  expect_cases(
      {
          // An empty key is an error, so it must not exit with the success code.
          {{"--key", "--live", "80"}, kKeyEmpty, "", 2},
          {{"--key"}, kKeyEmpty, "", 2},
          {{"--host", "localhost", "--udp"}, kUdpWarning + kGeneralPage, "", 0},
          {{"--host", "0.0.0.0", "--udp", "1", "--live", "80"}, kUdpWarning, kLiveRun, 1},
          {{"--host", "localhost", "--udp", "0"}, kGeneralPage, "", 0},
          {{"--host", "LOCALHOST", "--udp"}, kGeneralPage, "", 0},
          {{"--host", "localhost", "--udp", "--filemanager", "."}, kUdpWarning + kFmUdp, "", 2},
          {{"--host", "localhost", "--udp", "--key", "x"}, kUdpWarning + kKeyShort, "", 2},
          {{"--key", key31, "--live", "80"}, kKeyShort, "", 2},
          {{"--key", key31, "--force", "--live", "80"}, "", kLiveRun, 1},
          {{"--key", key32, "--live", "80"}, "", kLiveRun, 1},
          {{"--key", astral16, "--live", "80"}, "", kLiveRun, 1},
          {{"--key", "12345", "--live", "80"}, "", kLiveRun, 1},
          {{"--key", "a", "--key", "b", "--live", "80"}, kKeyShort, "", 2},
          {{"--key", "", "--live", "80"}, "", kLiveRun, 1},
          {{"--connect", "KEY", "OTHER"}, kTwoStrings, "", 2},
          {{"--connect", "KEY", "0"}, "", kConnectRun, 1},
          {{"--connect", "false", "KEY"}, kTwoStrings, "", 2},
          {{"--no-connect", "KEY"}, "", kConnectRun, 1},
          {{"--live", "abc"}, kBadPort, "", 2},
          {{"--live", "80", "--port", "abc"}, kBadPort, "", 2},
          {{"--port="}, kBadPort, "", 2},
          {{"--port"}, kBadPort, "", 2},
          {{"--port", "8080"}, kGeneralPage, "", 0},
          {{"--port", "0"}, kGeneralPage, "", 0},
          {{"--port", "1", "--port", "2"}, kBadPort, "", 2},
          {{"--filemanager", "--udp"}, kFmUdp, "", 2},
          {{"--live", "3000", "--filemanager", "."}, kFmLive, "", 2},
          {{"--filemanager", ".", "--connect", "KEY"}, kFmConnect, "", 2},
          {{"--filemanager", ".", "KEY"}, kFmConnect, "", 2},
          {{"--filemanager", "./missing"}, kNoPath, "", 2},
          {{"--filemanager", "share", "--port", free_loopback_port()}, "", kFmRun, 1},
          {{"--filemanager", ".", "--port", free_loopback_port()}, "", kFmRun, 1},
          {{"--filemanager"}, "", "Error: INCORRECT OR NO PATH SPECIFIED\n", 1},
          {{"--filemanager", "123"}, kNoPath, "", 2},  // a number, even though the folder exists
          {{"--filemanager", "0", "--help"}, kGeneralPage, "", 0},
          {{"--filemanager", "a", "--filemanager", "b"}, kNoPath, "", 2},
          {{"--filemanager.x", "1"}, kNoPath, "", 2},
          {{"--filemanager="}, kNoPath, "", 2},
          {{"--role", "admin"}, kGeneralPage, "", 0},
          {{"--role", "user"}, kGeneralPage, "", 0},
          {{"--role", "ADMIN"}, kRole, "", 2},
          {{"--role", "5"}, kRole, "", 2},
          {{"--role"}, kRole, "", 2},
          {{"--role="}, kGeneralPage, "", 0},
          // Only the first failure in table order is reported.
          {{"--key", "short", "--live", "abc", "--role", "x"}, kKeyShort, "", 2},
          {{"--live", "abc", "--role", "x", "--filemanager", "."}, kBadPort, "", 2},
      },
      dir());
}

TEST(Program, ModePrecedenceReachesTheRuns) {
  // A live port beats --connect, and a positional key beats --lookup. Giving --live and --connect
  // together is not an error, unlike combining either with --filemanager.
  expect_cases({
      {{"--live", "8080"}, "", kLiveRun, 1},
      {{"--live", "8080", "--connect", "KEY"}, "", kLiveRun, 1},
      {{"--connect", "KEY"}, "", kConnectRun, 1},
      {{"KEY"}, "", kConnectRun, 1},
      {{"KEY", "--lookup", "K2"}, "", kConnectRun, 1},
  });
}

TEST(Program, LookupOfAKeyThatDoesNotDecode) {
  // The failed lookup is reported on standard error, yet the exit code is 0. Its text is not one
  // of the tunnel texts, so the real program runs here.
  expect_cases({
      {{"--lookup", "KEY"}, "", "\x1b[31mError during lookup:\x1b[0m Invalid key format: KEY\n", 0},
  });
}

TEST(Program, BindIface) {
  const std::string needs = "--bind-iface needs an interface name or `auto`\n";
  // Kept without a line break because it ends two forms of the message: alone for "auto", and
  // after "--bind-iface eth0: " for a named interface.
  const std::string only = "--bind-iface is supported on macOS and Linux only";
  // A missing or unusable name is refused even beside --help or --version. A usable name is not
  // looked at further until a mode needs it, so "--help --bind-iface eth0" prints the page while
  // the same option with --lookup fails. The value 5 is refused because it parses as a number, and
  // the --no- form counts as not given.
  expect_cases({
      {{"--help", "--bind-iface"}, "", needs, 1},
      {{"--bind-iface"}, "", needs, 1},
      {{"--bind-iface="}, "", needs, 1},
      {{"--bind-iface", "5", "--version"}, "", needs, 1},
      {{"--bind-iface", "a", "--bind-iface", "b"}, "", needs, 1},
      {{"--help", "--bind-iface", "eth0"}, kGeneralPage, "", 0},
      {{"--bind-iface", "eth0", "--version"}, "2.4.4 (pondrake 0.1.62)\n", "", 0},
      {{"--no-bind-iface", "--live", "80"}, "", kLiveRun, 1},
      {{"--live", "80", "--bind-iface", "auto"}, "", only + "\n", 1},
      {{"--lookup", "K", "--bind-iface", "eth0"}, "", "--bind-iface eth0: " + only + "\n", 1},
      {{"KEY", "--bind-iface", "wl p0"}, "", "--bind-iface wl p0: " + only + "\n", 1},
      // The validators run first.
      {{"--live", "x", "--bind-iface"}, kBadPort, "", 2},
  });
}

// Uses the scratch directory so that relative names like n.txt and share resolve there and not in
// the directory the tests were started from.
TEST_F(ProgramInDir, SaveNodesOptions) {
  const std::string needs_path = "--save-nodes needs a file path\n";
  const std::string ttl = "--save-nodes-ttl needs a positive number of hours\n";
  const std::string every = "--save-nodes-every needs a positive number of seconds\n";
  // The path is checked first, then the ttl, then the interval, so two bad values report the ttl.
  // Without --save-nodes the ttl is not checked: "--save-nodes-ttl x" alone still reaches the run.
  // Fractions are allowed, so 0.5 passes for both, but being positive is not enough: 1e16 hours
  // and 1e-10 seconds are refused with the same texts as 0 or "abc". Unlike --bind-iface, a
  // numeric value such as 5 is accepted as the path.
  expect_cases(
      {
          {{"--live", "8080", "--save-nodes"}, "", needs_path, 1},
          {{"--live", "8080", "--save-nodes="}, "", needs_path, 1},
          {{"--live", "8080", "--no-save-nodes"}, "", needs_path, 1},
          {{"--live", "8080", "--save-nodes", "a", "--save-nodes", "b"}, "", needs_path, 1},
          {{"--lookup", "K", "--save-nodes"}, "", needs_path, 1},
          {{"--help", "--save-nodes"}, kGeneralPage, "", 0},
          {{"--save-nodes"}, kGeneralPage, "", 0},
          {{"--live", "8080", "--save-nodes-ttl", "x"}, "", kLiveRun, 1},
          {{"--live", "8080", "--save-nodes", "5"}, "", kLiveRun, 1},
          {{"--live", "8080", "--save-nodes", "n.txt", "--save-nodes-ttl", "abc"}, "", ttl, 1},
          {{"--live", "8080", "--save-nodes", "n.txt", "--save-nodes-ttl", "0"}, "", ttl, 1},
          {{"--live", "8080", "--save-nodes", "n.txt", "--save-nodes-ttl=-1"}, "", ttl, 1},
          {{"--live", "8080", "--save-nodes", "n.txt", "--save-nodes-ttl", "1e16"}, "", ttl, 1},
          {{"--live", "8080", "--save-nodes", "n.txt", "--save-nodes-ttl", "0.5"}, "", kLiveRun, 1},
          {{"--live", "8080", "--save-nodes", "n.txt", "--save-nodes-every"}, "", every, 1},
          {{"--live", "8080", "--save-nodes", "n.txt", "--save-nodes-every", "1e-10"}, "", every, 1},
          {{"--live", "8080", "--save-nodes", "n.txt", "--save-nodes-ttl", "x", "--save-nodes-every", "x"}, "", ttl, 1},
          {{"--live", "8080", "--save-nodes", "n.txt", "--save-nodes-every", "0.5"}, "", kLiveRun, 1},
          // The cache file may be anything: a folder, or garbage, is read as an empty cache.
          {{"--live", "8080", "--save-nodes", "share"}, "", kLiveRun, 1},
      },
      dir());
}

}  // namespace
