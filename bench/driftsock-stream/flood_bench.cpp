// How much a flood of junk datagrams on one socket slows a Drift transfer between two other
// sockets: the transfer alone, then while a plain UDP sender floods a third socket (its
// subscriber draining what comes) on the receiving socket's lane, then with the flooded socket on
// the lane kept apart (as the DHT node's sockets are). A remote flooder pays for its own sends, so
// give the flooding thread processors of its own and the transfer two others:
//   build-rel/bench/driftsock-stream/driftsock_flood_bench --cpus 6,7 --flood-cpus 4,5 [--mib 256] [--runs 3]
// (without --cpus/--flood-cpus every thread may run anywhere, e.g. under one taskset).

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "driftsock/driftsock.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/drift_pair.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace ds = driftsock::native;

// A socket that takes junk: bound on `lane`, its subscriber counting and dropping what comes.
struct Flooded {
  driftsock::DriftSocket socket;
  std::uint16_t port = 0;
  rt::TaskHandle<std::uint64_t> drain;
};

Flooded flooded_socket(rt::Runtime& rt, const asio::any_io_executor& lane) {
  driftsock::DriftSocket s = driftsock::create_socket(
      driftsock::DriftRuntime(rt.executor(), driftsock::Settings::from_environment()));
  if (!driftsock::bind(s, driftsock::SocketAddr::v4(127, 0, 0, 1, 0), lane)) std::abort();
  auto rx = driftsock::subscribe_datagrams(s);
  if (!rx) std::abort();
  const std::uint16_t port = driftsock::local_addr(s)->port;
  auto drain = rt::spawn(rt, [](driftsock::DatagramReceiver rx) -> asio::awaitable<std::uint64_t> {
    std::uint64_t n = 0;
    while (auto d = co_await rx.recv()) ++n;
    co_return n;
  }(std::move(*rx)));
  return Flooded{std::move(s), port, std::move(drain)};
}

// "4,5" -> the set {4, 5}; empty when `list` is empty.
cpu_set_t parse_cpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    CPU_SET(std::atoi(list.substr(at, comma - at).c_str()), &set);
    at = comma + 1;
  }
  return set;
}

cpu_set_t g_flood_cpus;

// Sends 64-byte junk datagrams to 127.0.0.1:port as fast as it can until `stop`.
std::thread flooder(std::uint16_t port, std::atomic<bool>& stop, std::atomic<std::uint64_t>& sent) {
  return std::thread([port, &stop, &sent] {
    if (CPU_COUNT(&g_flood_cpus) > 0) (void)::pthread_setaffinity_np(::pthread_self(), sizeof g_flood_cpus, &g_flood_cpus);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 64 datagrams per system call, so that one thread floods at the rate of a remote sender.
    char junk[64] = {};
    iovec iov{junk, sizeof junk};
    std::array<mmsghdr, 64> msgs{};
    for (mmsghdr& m : msgs) {
      m.msg_hdr.msg_name = &to;
      m.msg_hdr.msg_namelen = sizeof to;
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    std::uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const int k = ::sendmmsg(fd, msgs.data(), msgs.size(), 0);
      if (k > 0) n += static_cast<std::uint64_t>(k);
    }
    sent += n;
    ::close(fd);
  });
}

// One transfer of `bytes` from A to B; seconds.
double transfer(rt::Runtime& rt, tw_test::DriftPair& p, std::uint64_t bytes) {
  const auto t0 = Clock::now();
  auto rx = rt::spawn(rt, tw_test::receive_all(*p.b));
  rt.block_on(tw_test::send_pattern(*p.a, bytes, 1));
  auto got = rx.join_blocking();
  if (!got || got->bytes != bytes) std::fprintf(stderr, "short transfer\n");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

enum class Flood { None, ReceiverLane, LaneApart };

double run_once(std::uint64_t bytes, Flood flood, double* rate) {
  rt::Runtime rt;
  std::optional<Flooded> f;
  if (flood == Flood::LaneApart) f = flooded_socket(rt, rt::lane_apart_executor(rt.executor()));
  std::vector<ds::stream::SharedState> states;
  double s = 0;
  {
    tw_test::DriftPair p = tw_test::make_pair(rt);
    if (flood == Flood::ReceiverLane) f = flooded_socket(rt, p.b->socket_executor());
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};
    std::thread t;
    if (f) t = flooder(f->port, stop, sent);
    const auto t0 = Clock::now();
    s = transfer(rt, p, bytes);
    stop = true;
    if (t.joinable()) t.join();
    if (f) {
      std::printf("    (junk sent: %.2f M/s)\n", static_cast<double>(sent.load()) / s / 1e6);
      driftsock::close(f->socket);
      auto drained = f->drain.join_blocking();
      const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
      *rate = drained ? static_cast<double>(*drained) / dt : 0;
    }
    states = {p.a->state(), p.b->state()};
  }
  tw_test::settle(states);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 256;
  int runs = 3;
  std::string only;  // --only receiver|apart: that case alone (for a profile)
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--runs") runs = std::atoi(argv[i + 1]);
    if (k == "--only") only = argv[i + 1];
    if (k == "--flood-cpus") g_flood_cpus = parse_cpus(argv[i + 1]);
    if (k == "--cpus") {
      // Every thread made from here on (the runtime's lanes and workers) inherits this.
      const cpu_set_t set = parse_cpus(argv[i + 1]);
      (void)::sched_setaffinity(0, sizeof set, &set);
    }
  }
  const struct {
    Flood flood;
    const char* what;
  } cases[] = {{Flood::None, "alone"},
               {Flood::ReceiverLane, "flood on the receiver's lane"},
               {Flood::LaneApart, "flood on the lane kept apart"}};
  std::printf("%llu MiB transfer, median of %d runs\n", static_cast<unsigned long long>(mib), runs);
  double alone = 0;
  for (const auto& c : cases) {
    if (!only.empty() && (c.flood == Flood::None || (only == "apart") != (c.flood == Flood::LaneApart))) continue;
    std::vector<double> secs;
    double rate = 0;
    for (int r = 0; r < runs; ++r) secs.push_back(run_once(mib << 20, c.flood, &rate));
    std::sort(secs.begin(), secs.end());
    const double median = secs[secs.size() / 2];
    if (c.flood == Flood::None) alone = median;
    std::printf("  %-32s %6.2f s  (%.2fx alone; min %.2f, max %.2f)", c.what, median, median / alone, secs.front(),
                secs.back());
    if (c.flood != Flood::None) std::printf("  junk drained: %.2f M/s", rate / 1e6);
    std::printf("\n");
  }
  return 0;
}
