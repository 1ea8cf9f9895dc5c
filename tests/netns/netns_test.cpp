// Scenarios on a simulated internet: per test, fresh network namespaces (world.sh) with a DHT test
// network on the "internet" and hosts behind NATs that run netns_peer. Where namespaces cannot be
// made here (not root, no iptables, no `ip netns`), every test reports itself skipped, with the
// reason.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using namespace std::chrono_literals;

// Runs a shell command; its exit code and standard output.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* f = ::popen((command + " 2>&1").c_str(), "r");
  if (!f) return {-1, "popen failed"};
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), f)) out += buf.data();
  const int status = ::pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A child process with its standard input and output on pipes; killed (by its own id) and
// reaped when it goes out of scope.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The next line of output, waiting at most `limit`; none on end of output or time-out.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      std::array<char, 1024> buf{};
      const ssize_t n = ::read(stdout_, buf.data(), buf.size());
      if (n <= 0) return std::nullopt;
      buffer_.append(buf.data(), static_cast<size_t>(n));
    }
  }
  void say(const std::string& l) {
    const std::string text = l + "\n";
    (void)!::write(stdin_, text.data(), text.size());
  }
  // Waits for the exit (the child has ended its output); its exit code.
  int exit_code() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    const size_t j = line.find(' ', i);
    out.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// One scenario's namespaces and DHT network, removed again at the end.
class World {
 public:
  explicit World(std::vector<std::string> kinds) {
    std::random_device rd;
    prefix_ = fmt::format("tw{:x}{:04x}", ::getpid() & 0xffff, rd() & 0xffff);
    auto [code, out] = shell(fmt::format("{} up {} {}", TW_WORLD_SCRIPT, prefix_, fmt::join(kinds, " ")));
    up_ = code == 0;
    error_ = out;
    if (!up_) return;
    dht_.emplace(std::vector<std::string>{"ip", "netns", "exec", prefix_ + "-inet", TW_TESTNET_EXE, "8", "--host",
                                          "20.0.0.1"});
    if (auto l = dht_->line(20s)) bootstrap_ = *l;
  }
  ~World() {
    dht_.reset();  // stops the DHT network first
    shell(fmt::format("{} down {}", TW_WORLD_SCRIPT, prefix_));
  }

  bool up() const { return up_ && !bootstrap_.empty(); }
  const std::string& error() const { return error_; }
  // Host k (from 1) behind NAT n.
  std::string host(int n, int k = 1) const {
    return k == 1 ? fmt::format("{}-h{}", prefix_, n) : fmt::format("{}-h{}-{}", prefix_, n, k);
  }

  // NAT n's router.
  std::string router(int n) const { return fmt::format("{}-r{}", prefix_, n); }
  // A program on the internet itself, beside the DHT network.
  std::unique_ptr<Child> on_internet(std::vector<std::string> args) const {
    std::vector<std::string> argv{"ip", "netns", "exec", prefix_ + "-inet"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv);
  }

  // netns_peer in the namespace of host n (host k behind NAT n).
  std::unique_ptr<Child> peer(int n, std::vector<std::string> args, int k = 1) const {
    std::vector<std::string> argv{"ip", "netns", "exec", host(n, k), TW_NETNS_PEER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--bootstrap", bootstrap_});
    return std::make_unique<Child>(argv);
  }

 private:
  std::string prefix_;
  bool up_ = false;
  std::string error_;
  std::optional<Child> dht_;
  std::string bootstrap_;
};

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [code, reason] = shell(fmt::format("{} check", TW_WORLD_SCRIPT));
    if (code != 0) GTEST_SKIP() << "network namespaces cannot be made here: " << reason;
  }
};

// "class N public ADDRS sampled K"
struct NatLine {
  int firewall = -1;
  std::string addresses;
};
std::optional<NatLine> nat_line(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  auto w = words(*line);
  if (w.size() != 6 || w[0] != "class") return std::nullopt;
  return NatLine{std::stoi(w[1]), w[3]};
}

TEST_F(NetnsTest, TheNatSamplerTellsAConsistentNatFromARandomOne) {
  World world({"consistent", "random", "open"});
  ASSERT_TRUE(world.up()) << world.error();
  auto consistent = world.peer(1, {"nat"});
  auto random = world.peer(2, {"nat"});
  auto open = world.peer(3, {"nat"});
  auto c = nat_line(consistent->line(30s));
  auto r = nat_line(random->line(30s));
  auto o = nat_line(open->line(30s));
  ASSERT_TRUE(c && r && o);
  EXPECT_EQ(c->firewall, 2);
  EXPECT_EQ(c->addresses.rfind("20.0.0.11:", 0), 0u) << c->addresses;  // the NAT's own address
  EXPECT_EQ(r->firewall, 3);
  EXPECT_EQ(r->addresses, "20.0.0.12:0");  // a random NAT has no port to give
  // Without a NAT every node sees the same address: consistent too.
  EXPECT_EQ(o->firewall, 2);
  EXPECT_EQ(o->addresses.rfind("20.0.0.103:", 0), 0u) << o->addresses;
}

// Runs the punch between host 1 (client) and host 2 (server) and, when `carry` and the client got
// through, the data phase.
struct PunchRun {
  std::vector<std::string> client_ready, server_ready, client_result;
  std::optional<std::string> client_data, server_data;
};

PunchRun punch(World& world, uint64_t bytes, bool carry) {
  PunchRun run;
  auto client = world.peer(1, {"punch", "--role", "client", "--bytes", std::to_string(bytes)});
  auto server = world.peer(2, {"punch", "--role", "server", "--bytes", std::to_string(bytes)});
  run.client_ready = words(client->line(30s).value_or(""));
  run.server_ready = words(server->line(30s).value_or(""));
  if (run.client_ready.size() != 3 || run.server_ready.size() != 3) return run;
  client->say(fmt::format("peer {} {}", run.server_ready[1], run.server_ready[2]));
  server->say(fmt::format("peer {} {}", run.client_ready[1], run.client_ready[2]));
  run.client_result = words(client->line(40s).value_or(""));
  if (carry && !run.client_result.empty() && run.client_result[0] == "connected") {
    server->say("go");
    run.client_data = client->line(30s);
    run.server_data = server->line(30s);
    EXPECT_EQ(client->exit_code(), 0);
    EXPECT_EQ(server->exit_code(), 0);
  }
  return run;
}

// "data sent HEX received HEX bytes N" of both ends: what one sent the other received.
void expect_data_both_ways(const PunchRun& run, uint64_t bytes) {
  ASSERT_TRUE(run.client_data && run.server_data);
  auto c = words(*run.client_data);
  auto s = words(*run.server_data);
  ASSERT_EQ(c.size(), 7u) << *run.client_data;
  ASSERT_EQ(s.size(), 7u) << *run.server_data;
  EXPECT_EQ(c[2], s[4]);  // client sent = server received
  EXPECT_EQ(s[2], c[4]);
  EXPECT_EQ(c[6], std::to_string(bytes));
  EXPECT_EQ(s[6], std::to_string(bytes));
}

TEST_F(NetnsTest, TwoHostsBehindConsistentNatsPunchThroughAndCarryDataBothWays) {
  World world({"consistent", "consistent"});
  ASSERT_TRUE(world.up()) << world.error();
  const uint64_t bytes = 256 * 1024;
  PunchRun run = punch(world, bytes, true);
  ASSERT_EQ(run.client_ready.size(), 3u);
  EXPECT_EQ(run.client_ready[1], "2");
  EXPECT_EQ(run.server_ready[1], "2");
  ASSERT_FALSE(run.client_result.empty());
  ASSERT_EQ(run.client_result[0], "connected") << fmt::format("{}", fmt::join(run.client_result, " "));
  // The probe came from the server's NAT, at the port its sampling reported.
  EXPECT_EQ(run.client_result[1], run.server_ready[2]);
  expect_data_both_ways(run, bytes);
}

TEST_F(NetnsTest, AConsistentClientReachesARandomServer) {
  // The client probes random ports of the server's NAT while the server opens many sockets, each
  // with its own mapping towards the client.
  World world({"consistent", "random"});
  ASSERT_TRUE(world.up()) << world.error();
  PunchRun run = punch(world, 0, false);
  ASSERT_EQ(run.server_ready.size(), 3u);
  EXPECT_EQ(run.client_ready[1], "2");
  EXPECT_EQ(run.server_ready[1], "3");
  ASSERT_FALSE(run.client_result.empty());
  EXPECT_EQ(run.client_result[0], "connected") << fmt::format("{}", fmt::join(run.client_result, " "));
  ASSERT_GE(run.client_result.size(), 2u);
  EXPECT_EQ(run.client_result[1].rfind("20.0.0.12:", 0), 0u);
}

TEST_F(NetnsTest, TwoRandomNatsGiveUpWellBeforeTheDeadline) {
  World world({"random", "random"});
  ASSERT_TRUE(world.up()) << world.error();
  PunchRun run = punch(world, 0, false);
  ASSERT_EQ(run.client_ready.size(), 3u);
  EXPECT_EQ(run.client_ready[1], "3");
  EXPECT_EQ(run.server_ready[1], "3");
  // "failed holepunch failed after N ms"
  ASSERT_EQ(run.client_result.size(), 6u) << fmt::format("{}", fmt::join(run.client_result, " "));
  EXPECT_EQ(run.client_result[0], "failed");
  EXPECT_EQ(run.client_result[2], "failed");
  EXPECT_LT(std::stoul(run.client_result[4]), 30000u);
}

// Two hosts behind one NAT on one LAN: the client (host 1) races a LAN dial over the server's
// (host 2) LAN candidates, when it is given them, against a punch towards the server's public
// addresses, whose own addresses the test passes on to the server.
struct LanRun {
  std::vector<std::string> server_ready;
  std::vector<std::string> traces;
  std::vector<std::string> result;  // "connected BY FROM LOCAL after N ms" or "failed ..."
  bool punch_started = false;
  std::optional<std::string> client_data, server_data;
};

LanRun lan_race(World& world, bool with_candidates, uint64_t bytes) {
  LanRun run;
  const std::string b = std::to_string(bytes);
  auto client = world.peer(1, {"lan", "--role", "client", "--bytes", b});
  auto server = world.peer(1, {"lan", "--role", "server", "--bytes", b}, 2);
  const auto client_ready = client->line(30s);
  run.server_ready = words(server->line(30s).value_or(""));
  if (client_ready != "ready" || run.server_ready.size() != 4) return run;
  client->say(fmt::format("peer {} {} {}", run.server_ready[1], run.server_ready[2],
                          with_candidates ? run.server_ready[3] : "-"));
  // The client's next line that is not a trace.
  const auto next = [&](std::chrono::milliseconds limit) -> std::optional<std::string> {
    for (;;) {
      auto l = client->line(limit);
      if (!l || l->rfind("trace ", 0) != 0) return l;
      run.traces.push_back(l->substr(6));
    }
  };
  for (;;) {
    auto l = next(45s);
    if (!l) break;
    if (l->rfind("punch ", 0) == 0) {
      run.punch_started = true;
      server->say("peer " + l->substr(6));
      continue;
    }
    run.result = words(*l);
    break;
  }
  if (std::getenv("TW_NETNS_SHOW")) {  // set by hand to watch a run's trace
    for (const auto& t : run.traces) std::fprintf(stderr, "trace: %s\n", t.c_str());
    std::fprintf(stderr, "result: %s\n", fmt::format("{}", fmt::join(run.result, " ")).c_str());
  }
  if (run.result.size() < 4 || run.result[0] != "connected") return run;
  server->say("go " + run.result[3]);
  run.client_data = next(30s);
  run.server_data = server->line(30s);
  EXPECT_EQ(client->exit_code(), 0);
  EXPECT_EQ(server->exit_code(), 0);
  return run;
}

size_t traces_with(const LanRun& run, std::initializer_list<std::string_view> texts) {
  size_t n = 0;
  for (const auto& t : run.traces) {
    bool all = true;
    for (auto text : texts) all = all && t.find(text) != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

TEST_F(NetnsTest, TwoHostsOnOneLanConnectByLanDialAndByPunchingWithoutCandidates) {
  World world({"consistent:2"});
  ASSERT_TRUE(world.up()) << world.error();
  const uint64_t bytes = 128 * 1024;
  {
    LanRun run = lan_race(world, true, bytes);
    ASSERT_EQ(run.server_ready.size(), 4u);
    const std::string candidate = run.server_ready[3];
    EXPECT_EQ(candidate.rfind("10.0.1.3:", 0), 0u) << candidate;  // the server's LAN address
    ASSERT_GE(run.result.size(), 4u) << fmt::format("{}", fmt::join(run.result, " "));
    ASSERT_EQ(run.result[0], "connected") << fmt::format("{}", fmt::join(run.result, " "));
    // The dial won: its candidate answered through the dial's puncher, over the LAN.
    EXPECT_EQ(run.result[1], "lan");
    EXPECT_EQ(run.result[2], candidate);
    EXPECT_EQ(run.result[3].rfind("10.0.1.2:", 0), 0u) << run.result[3];
    EXPECT_EQ(traces_with(run, {"lan dial: probing candidates", candidate}), 1u)
        << fmt::format("{}", fmt::join(run.traces, "\n"));
    EXPECT_EQ(traces_with(run, {"lan dial: candidate answered", candidate, "puncher"}), 1u)
        << fmt::format("{}", fmt::join(run.traces, "\n"));
    EXPECT_EQ(traces_with(run, {"punch successful", candidate}), 1u);
    EXPECT_EQ(traces_with(run, {"no candidate answered"}), 0u);
    expect_data_both_ways(PunchRun{{}, {}, {}, run.client_data, run.server_data}, bytes);
  }
  {
    // The same pair without candidates: no dial at all, and the punch gets through (the server's
    // probes reach the client's punch socket across the LAN).
    LanRun run = lan_race(world, false, bytes);
    ASSERT_GE(run.result.size(), 4u) << fmt::format("{}", fmt::join(run.result, " "));
    ASSERT_EQ(run.result[0], "connected") << fmt::format("{}", fmt::join(run.result, " "));
    EXPECT_TRUE(run.punch_started);
    EXPECT_EQ(run.result[1], "punch");
    EXPECT_EQ(run.result[2].rfind("10.0.1.3:", 0), 0u) << run.result[2];
    EXPECT_EQ(traces_with(run, {"lan dial"}), 0u) << fmt::format("{}", fmt::join(run.traces, "\n"));
    EXPECT_EQ(traces_with(run, {"punch successful", run.result[2]}), 1u)
        << fmt::format("{}", fmt::join(run.traces, "\n"));
    expect_data_both_ways(PunchRun{{}, {}, {}, run.client_data, run.server_data}, bytes);
  }
}

// A real server (host 2) and a client (host 1), each behind a NAT of its own, through the whole
// connect pipeline: lookup, handshake through a node that holds the server's record, the path
// decision's punch, and the secret stream over the punched sockets.
struct PipelineRun {
  std::vector<std::string> lines;   // the client's lines that are not traces
  std::vector<std::string> traces;  // the client's path decision and punch events
  std::string server_line;
  int client_exit = -1, server_exit = -1;
  std::chrono::milliseconds took{0};  // from "go" to the client's connect result

  size_t with(std::initializer_list<std::string_view> texts) const {
    size_t n = 0;
    for (const auto& t : traces) {
      bool all = true;
      for (auto text : texts) all = all && t.find(text) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  std::string shown() const { return fmt::format("{}\n{}", fmt::join(lines, "\n"), fmt::join(traces, "\n")); }
};

PipelineRun pipeline(World& world) {
  PipelineRun run;
  auto server = world.peer(2, {"connect", "--role", "server"});
  auto client = world.peer(1, {"connect", "--role", "client"});
  const auto server_ready = server->line(60s);
  const auto client_ready = client->line(30s);
  EXPECT_EQ(server_ready.value_or(""), "ready");
  EXPECT_EQ(client_ready.value_or(""), "ready");
  if (server_ready != "ready" || client_ready != "ready") return run;
  client->say("go");
  const auto start = std::chrono::steady_clock::now();
  while (run.lines.size() < 2) {
    auto l = client->line(60s);
    if (!l) break;
    if (l->rfind("trace ", 0) == 0) run.traces.push_back(l->substr(6));
    else run.lines.push_back(*l);
    if (run.lines.size() == 1 && run.took.count() == 0)
      run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!run.lines.empty() && run.lines.front().rfind("failed", 0) == 0) break;
  }
  if (std::getenv("TW_NETNS_SHOW")) std::fprintf(stderr, "%s\n", run.shown().c_str());
  if (run.lines.size() == 2) {
    run.server_line = server->line(30s).value_or("");
    run.client_exit = client->exit_code();
    run.server_exit = server->exit_code();
  }
  return run;
}

void expect_texts_both_ways(const PipelineRun& run) {
  ASSERT_EQ(run.lines.size(), 2u) << run.shown();
  // The probe that opened the path came from the server's NAT.
  EXPECT_EQ(run.lines[0].rfind("connected 20.0.0.12:", 0), 0u) << run.shown();
  EXPECT_EQ(run.lines[1], "client received hello from the server");
  EXPECT_EQ(run.server_line, "server received hello from the client");
  EXPECT_EQ(run.client_exit, 0);
  EXPECT_EQ(run.server_exit, 0);
  EXPECT_EQ(run.with({"handshake complete, deciding connection path", "relayed=true"}), 1u) << run.shown();
  EXPECT_EQ(run.with({"direct-connect dial target chosen"}), 0u) << run.shown();
  EXPECT_GE(run.with({"probe sent", "round=0"}), 1u) << run.shown();
  EXPECT_EQ(run.with({"punch successful", "20.0.0.12:"}), 1u) << run.shown();
}

// Either a probe seen during the probe rounds, with where it was seen, or a verified answer of the
// server, the settled NAT analysis and the final round.
void expect_rounds_and_the_way_through(const PipelineRun& run) {
  const size_t fast = run.with({"connected during probe rounds (fast mode)", "by="});
  const size_t final_round = run.with({"final punch sent, waiting for Connected event", "verified_addr=\"20.0.0.12:"});
  EXPECT_EQ(fast + final_round, 1u) << run.shown();
  if (fast == 1) {
    size_t known = 0;
    for (const char* by : {"packet_before_reply", "after_reply", "during_grace", "during_analyze", "after_rounds"})
      known += run.with({"connected during probe rounds (fast mode)", fmt::format("by=\"{}\"", by)});
    EXPECT_EQ(known, 1u) << run.shown();
  } else {
    EXPECT_GE(run.with({"probe reply", "round=0", "verified=true"}), 1u) << run.shown();
    EXPECT_EQ(run.with({"NAT settled + verified remote, transitioning to final punch round"}), 1u) << run.shown();
  }
}

TEST_F(NetnsTest, AClientConnectsToAServerBehindAnotherNatThroughTheWholePipeline) {
  World world({"consistent", "consistent"});
  ASSERT_TRUE(world.up()) << world.error();
  PipelineRun run = pipeline(world);
  expect_texts_both_ways(run);
  expect_rounds_and_the_way_through(run);
}

// The client's probes find one of the mappings of the server's many punch sockets; the server's
// stream, waiting on its first punch socket, moves to the socket that the client's stream reached.
// The probes hit those mappings at random ports: now and then none is hit before the punch's
// deadline ("holepunch failed"), and such a run is tried once more with fresh processes.
TEST_F(NetnsTest, AConsistentClientConnectsToARandomServerThroughTheWholePipeline) {
  World world({"consistent", "random"});
  ASSERT_TRUE(world.up()) << world.error();
  PipelineRun run = pipeline(world);
  if (run.lines.size() == 1 && run.lines[0] == "failed holepunch failed") run = pipeline(world);
  expect_texts_both_ways(run);
  expect_rounds_and_the_way_through(run);
  // A random NAT has no port to name: the client punches at random ports of its host.
  EXPECT_GE(run.with({"probe reply", "firewall=3"}), 1u) << run.shown();
}

// Neither NAT keeps its ports: the rounds learn it, the final round cannot start a punch and the
// connect ends with the punch's failure, well inside the punch's 30 s.
TEST_F(NetnsTest, TwoRandomNatsFailThroughTheWholePipelineWithinTheDeadline) {
  World world({"random", "random"});
  ASSERT_TRUE(world.up()) << world.error();
  PipelineRun run = pipeline(world);
  ASSERT_EQ(run.lines.size(), 1u) << run.shown();
  EXPECT_EQ(run.lines[0], "failed holepunch failed") << run.shown();
  EXPECT_LT(run.took, 30s) << run.shown();
  EXPECT_EQ(run.with({"probe sent", "round=3"}), 1u) << run.shown();
  EXPECT_EQ(run.with({"initiator auto_sample", "firewall=3"}), 1u) << run.shown();
  EXPECT_EQ(run.with({"local punch cannot start"}), 1u) << run.shown();
  EXPECT_EQ(run.with({"punch successful"}), 0u) << run.shown();
}

// ---- relayed connections: a pairing relay on the internet ----

// A world with the relay service running on its internet.
struct RelayWorld {
  World world;
  std::unique_ptr<Child> service;
  std::optional<std::string> relay;  // its address

  explicit RelayWorld(std::vector<std::string> kinds) : world(std::move(kinds)) {
    if (!world.up()) return;
    service = world.on_internet({TW_RELAY_SERVICE_EXE, "--host", "20.0.0.1"});
    const auto w = words(service->line(20s).value_or(""));
    if (w.size() == 2 && w[0] == "relay") relay = w[1];
  }
  bool up() const { return world.up() && relay.has_value(); }
  std::string error() const { return world.up() ? "the relay service did not start" : world.error(); }
};

// What both sides of a relayed connection printed.
struct Side {
  std::vector<std::string> lines;   // not traces
  std::vector<std::string> traces;
  int exit = -1;

  bool ended() const {
    return !lines.empty() && (lines.back().rfind("data sent", 0) == 0 || lines.back().rfind("failed", 0) == 0);
  }
  std::optional<std::string> line_starting(std::string_view start) const {
    for (const auto& l : lines)
      if (l.rfind(start, 0) == 0) return l;
    return std::nullopt;
  }
  // The index of the first trace from `from` on that holds all the texts; traces.size() if none.
  size_t find(std::initializer_list<std::string_view> texts, size_t from = 0) const {
    for (size_t i = from; i < traces.size(); ++i) {
      bool all = true;
      for (auto text : texts) all = all && traces[i].find(text) != std::string::npos;
      if (all) return i;
    }
    return traces.size();
  }
  bool has(std::initializer_list<std::string_view> texts) const { return find(texts) < traces.size(); }
  std::string shown() const { return fmt::format("{}\n{}", fmt::join(lines, "\n"), fmt::join(traces, "\n")); }
};

void take(Side& side, const std::string& l) {
  if (l.rfind("trace ", 0) == 0) side.traces.push_back(l.substr(6));
  else side.lines.push_back(l);
}

// Where a host is: behind NAT n, host k there.
struct HostAt {
  int n = 1, k = 1;
};

// The client (on host 1) connects to the server (on host 2), which offers the relay at `relay`;
// both carry data (until their stream has moved and `bytes` more, with `until_direct`).
// `on_pair_request` runs once, when the client has sent its pair request to the relay.
std::pair<Side, Side> relayed_run(World& world, const std::string& relay, uint64_t bytes, bool until_direct,
                                  const std::function<void()>& on_pair_request, HostAt client_at = {1, 1},
                                  HostAt server_at = {2, 1}) {
  Side client, server;
  const std::vector<std::string> common{"relayed", "--relay", relay, "--bytes", std::to_string(bytes),
                                        "--until-direct", until_direct ? "1" : "0"};
  auto with_role = [&](const char* role) {
    auto args = common;
    args.insert(args.end(), {"--role", role});
    return args;
  };
  auto server_peer = world.peer(server_at.n, with_role("server"), server_at.k);
  auto client_peer = world.peer(client_at.n, with_role("client"), client_at.k);
  const auto server_ready = server_peer->line(60s);
  const auto client_ready = client_peer->line(30s);
  EXPECT_EQ(server_ready.value_or(""), "ready");
  EXPECT_EQ(client_ready.value_or(""), "ready");
  if (server_ready != "ready" || client_ready != "ready") return {client, server};
  client_peer->say("go");
  // Both are read in turns, so that neither blocks on a full pipe, until both have reported
  // their transfer (or failed), within a generous bound.
  bool pair_request_seen = false;
  const auto until = std::chrono::steady_clock::now() + 150s;
  while (!(client.ended() && server.ended()) && std::chrono::steady_clock::now() < until) {
    for (auto [side, peer] : {std::pair{&client, client_peer.get()}, std::pair{&server, server_peer.get()}}) {
      if (side->ended()) continue;
      while (auto l = peer->line(20ms)) {
        take(*side, *l);
        if (side == &client && !pair_request_seen && client.has({"sent pair request"})) {
          pair_request_seen = true;
          on_pair_request();
        }
        if (side->ended()) break;
      }
    }
    if (client.ended() && !client.lines.empty() && client.lines.back().rfind("failed", 0) == 0) break;
  }
  for (auto [side, peer] : {std::pair{&client, client_peer.get()}, std::pair{&server, server_peer.get()}}) {
    while (auto l = peer->line(30s)) take(*side, *l);  // to the end of its output
    side->exit = peer->exit_code();
  }
  if (std::getenv("TW_NETNS_SHOW")) {
    std::fprintf(stderr, "client:\n%s\nserver:\n%s\n", client.shown().c_str(), server.shown().c_str());
  }
  return {client, server};
}

// "data sent HEX N received HEX M" of both sides: what one sent the other received.
void expect_relayed_data_both_ways(const Side& client, const Side& server, uint64_t at_least) {
  const auto c = words(client.line_starting("data sent").value_or(""));
  const auto s = words(server.line_starting("data sent").value_or(""));
  ASSERT_EQ(c.size(), 7u) << client.shown();
  ASSERT_EQ(s.size(), 7u) << server.shown();
  EXPECT_EQ(c[2], s[5]);  // the client's hash of what it sent = the server's of what it received
  EXPECT_EQ(c[3], s[6]);
  EXPECT_EQ(s[2], c[5]);
  EXPECT_EQ(s[3], c[6]);
  EXPECT_GE(std::stoull(c[3]), at_least);
  EXPECT_GE(std::stoull(s[3]), at_least);
  EXPECT_EQ(client.exit, 0);
  EXPECT_EQ(server.exit, 0);
}

// The relay service's last report: its pairing count.
size_t relay_pairs_seen(Child& relay) {
  size_t most = 0;
  while (auto l = relay.line(1s)) {
    const auto w = words(*l);
    if (w.size() == 6 && w[0] == "pairs") most = std::max<size_t>(most, std::stoul(w[1]));
  }
  return most;
}

TEST_F(NetnsTest, TwoRandomNatsConnectThroughTheRelayAndCarryDataBothWays) {
  RelayWorld w({"random", "random"});
  ASSERT_TRUE(w.up()) << w.error();
  const auto& relay = w.relay;
  const uint64_t bytes = 256 * 1024;
  auto [client, server] = relayed_run(w.world, *relay, bytes, false, [] {});
  ASSERT_EQ(client.line_starting("connected").value_or(""), "connected " + *relay) << client.shown();
  EXPECT_EQ(server.line_starting("accepted").value_or(""), "accepted " + *relay) << server.shown();
  // No punch between two random NATs: the pairing carries the connection, and it stays there
  // (the failed punch either hands the relay link nothing to wait for or reports itself failed).
  EXPECT_TRUE(client.has({"local punch cannot start"})) << client.shown();
  EXPECT_TRUE(client.has({"sent pair request"})) << client.shown();
  EXPECT_TRUE(server.has({"sent pair request"})) << server.shown();
  EXPECT_FALSE(client.has({"upgrade: punch finished", "ok=true"})) << client.shown();
  EXPECT_FALSE(client.has({"upgrade: moving the stream"})) << client.shown();
  EXPECT_FALSE(client.line_starting("direct").has_value());
  EXPECT_FALSE(server.line_starting("direct").has_value());
  expect_relayed_data_both_ways(client, server, bytes);
  EXPECT_GE(relay_pairs_seen(*w.service), 1u);
}

TEST_F(NetnsTest, TwoConsistentNatsMoveFromTheRelayToThePunchedPathWithoutLosingAByte) {
  RelayWorld w({"consistent", "consistent"});
  ASSERT_TRUE(w.up()) << w.error();
  const auto& relay = w.relay;
  // The punch probes (one byte of UDP: 29 bytes of IP) are dropped on both routers until the
  // client has asked the relay to pair.
  const auto probes = [&](const char* op) {
    for (int n : {1, 2}) {
      auto [code, out] = shell(fmt::format("ip netns exec {} iptables {} FORWARD -p udp -m length --length 29 -j DROP",
                                           w.world.router(n), op));
      EXPECT_EQ(code, 0) << out;
    }
  };
  probes("-I");
  const uint64_t bytes = 256 * 1024;
  auto [client, server] = relayed_run(w.world, *relay, bytes, true, [&] { probes("-D"); });
  ASSERT_EQ(client.line_starting("connected").value_or(""), "connected " + *relay) << client.shown();
  EXPECT_EQ(server.line_starting("accepted").value_or(""), "accepted " + *relay) << server.shown();
  EXPECT_TRUE(client.line_starting("direct").has_value()) << client.shown();
  EXPECT_TRUE(server.line_starting("direct").has_value()) << server.shown();
  // The transfer ran across the move: each side had sent some of its bytes through the relay.
  for (const Side* side : {&client, &server}) {
    const auto moved = words(side->line_starting("direct after").value_or(""));
    const auto data = words(side->line_starting("data sent").value_or(""));
    ASSERT_EQ(moved.size(), 3u) << side->shown();
    ASSERT_EQ(data.size(), 7u) << side->shown();
    EXPECT_GT(std::stoull(moved[2]), 0u);
    EXPECT_LT(std::stoull(moved[2]), std::stoull(data[3]));
  }
  // The client's move, in order; the server followed the client's first packet from its NAT.
  const size_t finished = client.find({"upgrade: punch finished", "ok=true"});
  const size_t moving = client.find({"upgrade: moving the stream to the direct path", "20.0.0.12:"}, finished);
  const size_t sent = client.find({"upgrade: MESSAGE sent, waiting for the peer"}, moving);
  const size_t done = client.find({"upgrade: direct path wait finished", "ok=true"}, sent);
  EXPECT_LT(done, client.traces.size()) << client.shown();
  EXPECT_TRUE(server.has({"upgrade: first foreign packet", "20.0.0.11:"})) << server.shown();
  EXPECT_FALSE(client.has({"upgrade: back on the relay"}));
  EXPECT_FALSE(server.has({"upgrade: back on the relay"}));
  // Every byte arrived once, across the move.
  expect_relayed_data_both_ways(client, server, bytes);
  EXPECT_GE(relay_pairs_seen(*w.service), 1u);
}

// A race lives here: when the client's LAN dial answers while its pair request is already on its
// way, the client drops the pairing and goes direct, but the relay still pairs the server, which
// may start its stream on the relay before the client's first direct packet arrives. The packets
// it sent there must follow it to the LAN path once it moves, or its move never confirms and it
// falls back to a relay that the client has left.
TEST_F(NetnsTest, ARelayedConnectBetweenHostsOnOneLanTakesTheLanPath) {
  // The search for a direct path beside the relay dials the server's LAN addresses too.
  RelayWorld w({"consistent:2"});
  ASSERT_TRUE(w.up()) << w.error();
  const uint64_t bytes = 128 * 1024;
  auto [client, server] = relayed_run(w.world, *w.relay, bytes, false, [] {}, {1, 1}, {1, 2});
  const auto connected = client.line_starting("connected");
  ASSERT_TRUE(connected.has_value()) << client.shown();
  EXPECT_TRUE(client.has({"lan dial: probing candidates", "10.0.1.3:"})) << client.shown();
  // The dial and the punch beside it both reach the server's LAN address; on a loaded machine the
  // punch's answer may come in first, and the race reports only the winner.
  EXPECT_TRUE(client.has({"lan dial: candidate answered", "10.0.1.3:"}) ||
              client.has({"punch successful", "from=10.0.1.3:"}))
      << client.shown();
  // Either the dial answered before the pairing, and the connection runs over the LAN from the
  // start, or the relay carried it first and it moved to the server's LAN address.
  if (*connected == "connected " + *w.relay) {
    EXPECT_TRUE(client.has({"upgrade: moving the stream to the direct path", "10.0.1.3:"})) << client.shown();
  } else {
    EXPECT_EQ(connected->rfind("connected 10.0.1.3:", 0), 0u) << client.shown();
  }
  EXPECT_FALSE(client.has({"upgrade: back on the relay"})) << client.shown();
  EXPECT_FALSE(server.has({"upgrade: back on the relay"})) << server.shown();
  expect_relayed_data_both_ways(client, server, bytes);
  // Which way the race went: the server moved off the relay while the client was on the LAN from
  // the start is the case of the early packets following it.
  RecordProperty("client_started_on", *connected == "connected " + *w.relay ? "relay" : "lan");
  RecordProperty("server_moved", server.has({"upgrade: moving the stream to the direct path"}) ? "yes" : "no");
}

// Two hosts on one LAN segment, each with a DHT test network of its own on an address that the
// other host cannot reach (world.sh lan): a tunnel between them can only be found on the LAN.
class LanWorld {
 public:
  LanWorld() {
    std::random_device rd;
    prefix_ = fmt::format("tw{:x}{:04x}", ::getpid() & 0xffff, rd() & 0xffff);
    auto [code, out] = shell(fmt::format("{} lan {}", TW_WORLD_SCRIPT, prefix_));
    error_ = out;
    if (code != 0) return;
    for (int n = 1; n <= 2; ++n) {
      nets_[n - 1].emplace(std::vector<std::string>{"ip", "netns", "exec", host(n), TW_TESTNET_EXE, "8", "--host",
                                                    fmt::format("10.2.{}.1", n)});
      if (auto l = nets_[n - 1]->line(20s)) bootstrap_[n - 1] = *l;
    }
  }
  ~LanWorld() {
    for (auto& net : nets_) net.reset();
    shell(fmt::format("{} down {}", TW_WORLD_SCRIPT, prefix_));
  }

  bool up() const { return !bootstrap_[0].empty() && !bootstrap_[1].empty(); }
  const std::string& error() const { return error_; }
  std::string host(int n) const { return fmt::format("{}-l{}", prefix_, n); }

  // netns_tunnel on host n, on that host's DHT network, with LAN discovery on or off.
  std::unique_ptr<Child> tunnel(int n, bool lan_discovery, std::vector<std::string> args) const {
    std::vector<std::string> argv{"ip", "netns", "exec", host(n), "env",
                                  "PONDRAKE_BOOTSTRAP=" + bootstrap_[n - 1],
                                  std::string("PONDRAKE_LAN_DISCOVERY=") + (lan_discovery ? "1" : "0"),
                                  TW_NETNS_TUNNEL_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv);
  }

 private:
  std::string prefix_;
  std::string error_;
  std::array<std::optional<Child>, 2> nets_;
  std::array<std::string, 2> bootstrap_;
};

// A tunnel end's output, split into its status lines, its LAN events and the rest.
struct TunnelOutput {
  std::vector<std::string> logs, traces, lines;

  // Takes lines until one of the rest starts with `text`; that line, or none.
  std::optional<std::string> until(Child& child, std::string_view text, std::chrono::milliseconds limit) {
    while (auto l = child.line(limit)) {
      if (l->rfind("log ", 0) == 0) logs.push_back(l->substr(4));
      else if (l->rfind("trace ", 0) == 0) traces.push_back(l->substr(6));
      else {
        lines.push_back(*l);
        if (l->rfind(text, 0) == 0) return *l;
      }
    }
    return std::nullopt;
  }
  size_t logs_with(std::string_view text) const { return count(logs, text); }
  size_t traces_with(std::string_view text) const { return count(traces, text); }
  std::string shown() const {
    return fmt::format("{}\n{}\n{}", fmt::join(lines, "\n"), fmt::join(logs, "\n"), fmt::join(traces, "\n"));
  }

 private:
  static size_t count(const std::vector<std::string>& list, std::string_view text) {
    size_t n = 0;
    for (const auto& l : list) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(NetnsTest, ATunnelClientFindsItsServerOnTheLanWhenTheirDhtNetworksAreApart) {
  LanWorld world;
  ASSERT_TRUE(world.up()) << world.error();
  const size_t bytes = 128 * 1024;
  struct Case {
    const char* name;
    bool client_lan, server_lan, connects;
  };
  for (const Case& c : {Case{"LAN discovery on at both ends", true, true, true},
                        Case{"LAN discovery off at the client", false, true, false},
                        Case{"LAN discovery off at both ends", false, false, false},
                        Case{"no responder at the server", true, false, false}}) {
    SCOPED_TRACE(c.name);
    TunnelOutput server_out, client_out;
    auto server = world.tunnel(2, c.server_lan, {"server"});
    const auto ready = server_out.until(*server, "ready ", 60s);
    ASSERT_TRUE(ready) << server_out.shown();
    auto client = world.tunnel(1, c.client_lan, {"client", words(*ready).at(1), std::to_string(bytes)});
    const auto echoed = client_out.until(*client, "echoed ", 60s);
    ASSERT_TRUE(echoed) << client_out.shown();
    ASSERT_TRUE(client_out.until(*client, "stopped", 30s)) << client_out.shown();
    EXPECT_EQ(client->exit_code(), 0);
    server->say("stop");
    ASSERT_TRUE(server_out.until(*server, "stopped", 30s)) << server_out.shown();
    EXPECT_EQ(server->exit_code(), 0);
    // The client's DHT network knows nothing of the server: it finds no record.
    EXPECT_EQ(client_out.logs_with("DHT get: no record found"), 1u) << client_out.shown();
    if (c.connects) {
      // The whole stream came back through the server's echo service: it crossed both ways.
      EXPECT_EQ(*echoed, fmt::format("echoed {} of {} same", bytes, bytes)) << client_out.shown();
      EXPECT_EQ(server_out.logs_with("Incoming connection received from"), 1u) << server_out.shown();
      EXPECT_EQ(client_out.logs_with("due to error"), 0u) << client_out.shown();
      EXPECT_EQ(client_out.traces_with("lan: discovery found no server"), 0u) << client_out.shown();
      EXPECT_EQ(client_out.traces_with("lan: dialing"), 0u) << client_out.shown();
    } else {
      EXPECT_EQ(*echoed, fmt::format("echoed 0 of {} different", bytes)) << client_out.shown();
      EXPECT_EQ(client_out.logs_with("Destroying connection piper due to error: PEER_NOT_FOUND: Peer not found"), 1u)
          << client_out.shown();
      EXPECT_EQ(server_out.logs_with("Incoming connection received from"), 0u) << server_out.shown();
      // With the switch off the client sends no probe at all; otherwise its three bursts go
      // unanswered.
      EXPECT_EQ(client_out.traces_with("lan: no reply within 3s after 3 requests on"), c.client_lan ? 1u : 0u)
          << client_out.shown();
      EXPECT_EQ(client_out.traces_with("lan: discovery found no server on the local network"), c.client_lan ? 1u : 0u)
          << client_out.shown();
    }
  }
}

}  // namespace
