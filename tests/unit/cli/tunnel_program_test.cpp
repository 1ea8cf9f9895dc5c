// The program's tunnel runs end to end: the real binary as server, client, file manager and lookup
// on a loopback DHT test network, with real services behind them and curl in front.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "held_port.hpp"
#include "qr_reader.hpp"
#include "run_program.hpp"

namespace {

using tw_test::ChildProcess;
using tw_test::EnvChange;
using tw_test::HeldPort;

const std::string kProgram = TIDEWISP_PROGRAM;
const std::string kTestnet = TIDEWISP_TESTNET;
const std::string kCurl = "/usr/bin/curl";
constexpr int kBound = 90;  // seconds: a safety net for each wait, never a timing check
const std::string kFrameEnd = "\u2518\n";  // the banner box's bottom right corner

// A loopback socket of `type` on a port the system chose; closed with the object.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int type) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  int fd() const { return fd_; }
  std::string port() const { return std::to_string(port_); }
  // Stops a thread blocked on the socket.
  void shut() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The local service behind a server run: answers every HTTP request with one fixed page.
class HttpService {
 public:
  explicit HttpService(std::string body) : body_(std::move(body)) {
    ::listen(sock_.fd(), 16);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(sock_.fd(), nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string head_out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                     std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
        if (write_all(c, head_out)) write_all(c, body_);
        ::close(c);
      }
    });
  }
  ~HttpService() {
    sock_.shut();
    thread_.join();
  }
  std::string port() const { return sock_.port(); }

 private:
  // A large body takes more than one send; false when the peer has gone (no SIGPIPE then).
  static bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string body_;
  LoopbackSocket sock_{SOCK_STREAM};
  std::thread thread_;
};

// The local service behind a UDP server run: sends every datagram back, prefixed with "echo:".
class UdpEcho {
 public:
  UdpEcho() {
    thread_ = std::thread([this] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(sock_.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || stop_) return;
        const std::string reply = "echo:" + std::string(buf, static_cast<std::size_t>(n));
        ::sendto(sock_.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    sock_.shut();
    thread_.join();
  }
  std::string port() const { return sock_.port(); }

 private:
  std::atomic<bool> stop_{false};
  LoopbackSocket sock_{SOCK_DGRAM};
  std::thread thread_;
};

// Sends `text` to the loopback `port` until a reply comes (the first datagrams may arrive before
// the tunnel stream is open); the reply, or nullopt after the bound.
std::optional<std::string> udp_round_trip(const std::string& port, const std::string& text) {
  LoopbackSocket sock(SOCK_DGRAM);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  for (int attempt = 0; attempt < kBound; ++attempt) {
    ::sendto(sock.fd(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{sock.fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) == 1) {
      char buf[2048];
      const ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
      if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
    }
  }
  return std::nullopt;
}

// FNV-1a over 64 bits: a checksum that tells a changed, lost or moved byte.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325;
  for (const unsigned char b : bytes) h = (h ^ b) * 0x100000001b3;
  return h;
}

tw_test::ProgramResult curl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-sS", "--max-time", "60"};
  all.insert(all.end(), args.begin(), args.end());
  return tw_test::run_program(kCurl, all, {}, {}, kBound);
}

// The connection string a banner shows after `label` ("Connect with key: ", "Connected to key: ").
std::string shown_key(const std::string& out, const std::string& label) {
  const std::string mark = label + "\x1b[2m";
  const auto at = out.find(mark);
  if (at == std::string::npos) return {};
  const auto start = at + mark.size();
  // The box pads the row before the closing reset: the key ends at the first blank.
  return out.substr(start, out.find_first_of(" \x1b", start) - start);
}

class TunnelProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_ = new ChildProcess(kTestnet, {"10"});
    ASSERT_TRUE(net_->wait_for_output("\n", kBound)) << net_->err();
    bootstrap_ = net_->out().substr(0, net_->out().find('\n'));
  }
  static void TearDownTestSuite() {
    net_->send_signal(SIGTERM);
    (void)net_->finish(kBound);
    delete net_;
    net_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(bootstrap_.empty());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::vector<EnvChange> env() {
    return {EnvChange{"PONDRAKE_BOOTSTRAP", bootstrap_}, EnvChange{"PONDRAKE_LAN_DISCOVERY", "0"},
            EnvChange{"NO_COLOR", "1"}, EnvChange{"PONDRAKE_LOG", std::nullopt}};
  }
  std::unique_ptr<ChildProcess> run(const std::vector<std::string>& args) const {
    auto changes = env();
    changes.insert(changes.end(), extra_env_.begin(), extra_env_.end());
    return std::make_unique<ChildProcess>(kProgram, args, changes);
  }
  // A server run, once its banner is out; its connection string in `key`.
  std::unique_ptr<ChildProcess> serve(const std::vector<std::string>& args, std::string& key) const {
    auto server = run(args);
    EXPECT_TRUE(server->wait_for_output(kFrameEnd, kBound)) << server->err();
    key = shown_key(server->out(), "Connect with key: ");
    return server;
  }
  // A client run on `port`, once its local listener is bound.
  std::unique_ptr<ChildProcess> connect(const std::string& key, const std::string& port,
                                        std::vector<std::string> more = {}) const {
    std::vector<std::string> args{"--connect", key, "--port", port, "--log"};
    args.insert(args.end(), more.begin(), more.end());
    auto client = run(args);
    EXPECT_TRUE(client->wait_for_output("Proxy listening on 127.0.0.1:" + port, kBound)) << client->err();
    EXPECT_TRUE(client->wait_for_output(kFrameEnd, kBound)) << client->err();
    return client;
  }

  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("tw-tunnel-" + std::to_string(::getpid()));
  std::vector<EnvChange> extra_env_;  // for every run of the case, after env()
  static inline ChildProcess* net_ = nullptr;
  static inline std::string bootstrap_;
};

TEST_F(TunnelProgram, LiveAndConnectCarryHttpToCurl) {
  HttpService web("hello through the tunnel\n");
  for (const bool is_public : {false, true}) {
    SCOPED_TRACE(is_public ? "public" : "private");
    std::vector<std::string> args{"--live", web.port()};
    if (is_public) args.push_back("--public");
    std::string key;
    auto server = serve(args, key);
    EXPECT_TRUE(key.starts_with(is_public ? "tw://0000" : "tw://s000")) << server->out();
    EXPECT_NE(server->out().find("Tidewisp TCP Server Started"), std::string::npos);
    EXPECT_NE(server->out().find("127.0.0.1:" + web.port()), std::string::npos);
    if (::access(tw_test::kZbarImg, X_OK) == 0) {
      // The QR code follows the frame in the same write; it ends with an empty line.
      ASSERT_TRUE(server->wait_for_output("\n\n", kBound));
      const auto qr_at = server->out().find(kFrameEnd) + kFrameEnd.size();
      EXPECT_EQ(tw_test::decode_qr_drawing(server->out().substr(qr_at)), key);
    }

    HeldPort slot;
    const std::string port = slot.release();
    // The printed connection string alone tells the client the mode.
    auto client = connect(key, port);
    EXPECT_NE(client->out().find("Tidewisp TCP Client Started"), std::string::npos) << client->out();
    EXPECT_EQ(shown_key(client->out(), "Connected to key: "), key);
    EXPECT_EQ(client->out().find("\u2584"), std::string::npos) << "a client prints no QR code";

    for (int i = 0; i < 2; ++i) {
      const auto page = curl({"http://127.0.0.1:" + port + "/index.html"});
      EXPECT_EQ(page.exit_code, 0) << page.err;
      EXPECT_EQ(page.out, "hello through the tunnel\n");
    }
    client->send_signal(SIGINT);
    server->send_signal(SIGINT);
    EXPECT_EQ(client->finish(kBound).exit_code, -1);
    EXPECT_EQ(client->term_signal(), SIGINT);
    EXPECT_EQ(server->finish(kBound).exit_code, -1);
    EXPECT_EQ(server->term_signal(), SIGINT);
  }
}

// Connections in quick succession, each on a fresh stream: none may be lost while the server's
// side of it is still deciding on the client's first packet (once an empty reply now and then).
TEST_F(TunnelProgram, EveryConnectionGetsThrough) {
  HttpService web("page\n");
  std::string key;
  auto server = serve({"--live", web.port()}, key);
  HeldPort slot;
  const std::string port = slot.release();
  auto client = connect(key, port);
  for (int i = 0; i < 20; ++i) {
    const auto page = curl({"http://127.0.0.1:" + port + "/"});
    EXPECT_EQ(page.out, "page\n") << "connection " << i << ": " << page.err;
  }
}

TEST_F(TunnelProgram, UdpRoundTrip) {
  UdpEcho echo;
  std::string key;
  auto server = serve({"--live", echo.port(), "--udp"}, key);
  EXPECT_NE(server->out().find("Tidewisp UDP Server Started"), std::string::npos) << server->out();
  std::string port;
  {
    LoopbackSocket slot(SOCK_DGRAM);
    port = slot.port();
  }
  auto client = run({"--connect", key, "--port", port, "--udp", "--log"});
  ASSERT_TRUE(client->wait_for_output("Proxy listening on 127.0.0.1:" + port + " for UDP", kBound)) << client->err();
  EXPECT_EQ(udp_round_trip(port, "ping 1"), "echo:ping 1");
  EXPECT_EQ(udp_round_trip(port, "ping 2"), "echo:ping 2");
}

// The lookup finds a running server's record by its private and by its public string; a server
// started again with the same key finds its own record unchanged.
TEST_F(TunnelProgram, LookupTablesAndARestartWithTheSameRecord) {
  HttpService web("x");
  const std::string table_head = "Tidewisp Lookup Result\x1b[0m\x1b[0m\x1b[0m \U0001F50D\n";
  const auto row = [](const std::string& label, const std::string& value) {
    return "\x1b[35m" + label + ": \x1b[0m\x1b[32m" + value + "\x1b[0m\n";
  };
  for (const bool is_public : {false, true}) {
    SCOPED_TRACE(is_public ? "public" : "private");
    std::vector<std::string> args{"--live", web.port(), "--key", is_public ? "an-open-key-text-of-at-least-32-characters" : "a-secret-key-text-of-at-least-32-characters", "--log", "0"};
    if (is_public) args.push_back("--public");
    std::string key;
    auto first = serve(args, key);
    ASSERT_FALSE(key.empty());
    const auto found = tw_test::run_program(kProgram, {"--lookup", key}, env(), {}, kBound);
    EXPECT_EQ(found.exit_code, 0);
    EXPECT_EQ(found.err, "");
    EXPECT_NE(found.out.find(table_head), std::string::npos) << found.out;
    EXPECT_TRUE(found.out.ends_with(row("Host", "127.0.0.1") + row("Port", web.port()) + row("Protocol", "TCP") +
                                    row("Private", is_public ? "No" : "Yes")))
        << found.out;
    first->send_signal(SIGINT);
    (void)first->finish(kBound);

    std::string again;
    auto second = serve(args, again);
    EXPECT_EQ(again, key);
    EXPECT_NE(second->out().find("Existing record found, putting with seq: 0 (same: true)"), std::string::npos)
        << second->out();
  }
}

// With --save-nodes, Ctrl-C runs the final save and ends the run with 130; the file lists the
// test network's nodes in the cache format and no temporary file is left.
TEST_F(TunnelProgram, CtrlCSavesTheNodesAndExits130) {
  HttpService web("x");
  const auto path = dir_ / "nodes.txt";
  std::string key;
  auto server = serve({"--live", web.port(), "--save-nodes", path.string()}, key);
  server->send_signal(SIGINT);
  const auto r = server->finish(kBound);
  EXPECT_EQ(r.exit_code, 130) << r.err;
  std::ifstream in(path);
  std::string header, saved, line;
  ASSERT_TRUE(std::getline(in, header));
  ASSERT_TRUE(std::getline(in, saved));
  EXPECT_EQ(header, "pondrake-nodes 1");
  ASSERT_TRUE(saved.starts_with("saved "));
  EXPECT_LE(std::abs(std::stoll(saved.substr(6)) - static_cast<long long>(::time(nullptr))), 300);
  int nodes = 0;
  while (std::getline(in, line)) {
    ++nodes;
    EXPECT_TRUE(line.starts_with("127.0.0.1:")) << line;
    EXPECT_NE(bootstrap_.find(line), std::string::npos) << line << " is not a node of " << bootstrap_;
  }
  EXPECT_GT(nodes, 0);
  for (const auto& e : std::filesystem::directory_iterator(dir_)) EXPECT_EQ(e.path(), path);
}

// The file manager shared through the tunnel: a client run in front of it, curl downloads a file
// with a login whose texts look like numbers (they must arrive exactly as typed).
TEST_F(TunnelProgram, FilemanagerDownloadThroughTheTunnel) {
  std::filesystem::create_directories(dir_ / "share");
  std::string data(200 * 1024, '\0');
  std::mt19937 gen(7);
  for (auto& c : data) c = static_cast<char>(gen());
  std::ofstream(dir_ / "share" / "data.bin", std::ios::binary) << data;

  HeldPort fm_slot;
  const std::string fm_port = fm_slot.release();
  auto fm = run({"--filemanager", (dir_ / "share").string(), "--port", fm_port, "--username", "01234", "--password",
                 "1e3", "--log"});
  ASSERT_TRUE(fm->wait_for_output(kFrameEnd, kBound)) << fm->err();
  EXPECT_NE(fm->out().find(" Username: 01234 Role: "), std::string::npos) << fm->out();
  const std::string key = shown_key(fm->out(), "Connected to key: ");
  ASSERT_TRUE(key.starts_with("tw://s000")) << fm->out();

  HeldPort slot;
  const std::string port = slot.release();
  auto client = connect(key, port);
  const auto out = dir_ / "downloaded.bin";
  const auto got = curl({"-u", "01234:1e3", "-o", out.string(), "http://127.0.0.1:" + port + "/data.bin"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  std::ifstream file(out, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  EXPECT_TRUE(bytes.str() == data) << "downloaded " << bytes.str().size() << " bytes";

  // The number forms of the same login are other logins.
  for (const std::string login : {"1234:1000", "01234:1000"}) {
    const auto refused = curl({"-o", "/dev/null", "-w", "%{http_code}", "-u", login, "http://127.0.0.1:" + port + "/"});
    EXPECT_EQ(refused.out, "401") << login;
  }

  // Ctrl-C closes the file manager in order.
  fm->send_signal(SIGINT);
  const auto r = fm->finish(kBound);
  EXPECT_EQ(r.exit_code, 130) << r.err;
  const auto destroying = r.out.find("Destroying server\n");
  const auto cleared = r.out.find("Cleared DHT refresh interval\n");
  const auto destroyed = r.out.find("Server destroyed\n");
  ASSERT_NE(destroyed, std::string::npos) << r.out;
  EXPECT_LT(destroying, cleared);
  EXPECT_LT(cleared, destroyed);
}

// An OpenSSL configuration that activates the base provider alone offers no ChaCha20 or Poly1305:
// both ends seal and open their secret streams with libsodium instead, say so once each, and a
// 64 MiB download arrives byte for byte.
TEST_F(TunnelProgram, BaseProviderOnlyOpensslCarriesA64MiBDownload) {
  const auto conf = dir_ / "base-provider-only.cnf";
  std::ofstream(conf) << "openssl_conf = openssl_init\n\n"
                         "[openssl_init]\nproviders = provider_sect\n\n"
                         "[provider_sect]\nbase = base_sect\n\n"
                         "[base_sect]\nactivate = 1\n";
  extra_env_ = {EnvChange{"OPENSSL_CONF", conf.string()},
                EnvChange{"PONDRAKE_LOG", "meshquill_dht::secretstream=warn"}};

  std::string data(64 << 20, '\0');
  std::mt19937_64 gen(64);
  for (std::size_t i = 0; i < data.size(); i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(data.data() + i, &v, 8);
  }
  const std::uint64_t sent_sum = fnv1a(data);
  HttpService web(std::move(data));
  std::string key;
  auto server = serve({"--live", web.port()}, key);
  HeldPort slot;
  const std::string port = slot.release();
  auto client = connect(key, port);

  const auto out = dir_ / "downloaded.bin";
  const auto got = curl({"-o", out.string(), "http://127.0.0.1:" + port + "/"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  std::ifstream file(out, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  EXPECT_EQ(bytes.str().size(), std::size_t{64} << 20);
  EXPECT_EQ(fnv1a(bytes.str()), sent_sum);

  const std::string warning =
      "meshquill_dht::secretstream: secretstream: libcrypto offers no ChaCha20 or Poly1305, sealing and opening "
      "with libsodium\n";
  for (auto* end : {client.get(), server.get()}) {
    end->send_signal(SIGINT);
    const auto r = end->finish(kBound);
    const auto first = r.err.find(warning);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << "said more than once:\n" << r.err;
  }
}

}  // namespace
