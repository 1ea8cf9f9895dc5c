// Raw datagram rate on loopback: a plain UDP socket pair beside the same traffic through
// DriftSocket (its detached datagram send, its receive loop, and both the datagram subscriber
// and a stream's packet channel as the receiving end). The sender keeps at most kWindow
// datagrams unreceived so that the kernel never drops; the figure is received packets per second.
// Also counts heap allocations per datagram on the DriftSocket paths once warmed up (the whole
// process: the runtime's channel queues and waits included).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include <asio/ip/udp.hpp>

#include "driftsock/native/header.hpp"
#include "driftsock/native/socket.hpp"
#include "driftsock/native/stream/handle.hpp"
#include "driftsock/native/udp.hpp"
#include "rt/runtime.hpp"

namespace {

std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace driftsock::native;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLen = 1200;
constexpr std::uint64_t kCount = 400000;
constexpr std::uint64_t kWarm = 20000;
constexpr std::uint64_t kWindow = 256;

struct Result {
  double pps;
  double allocs_per_packet;
};

// Sends kCount datagrams through `send` from a plain thread, keeping the window; `received` is
// advanced by the receiving side. Measures from the end of the warm-up.
template <class Send>
Result drive(Send&& send, std::atomic<std::uint64_t>& received) {
  std::uint64_t sent = 0;
  Clock::time_point start;
  std::uint64_t allocs_start = 0;
  while (sent < kCount) {
    if (sent - received.load(std::memory_order_acquire) >= kWindow) {
      std::this_thread::yield();
      continue;
    }
    if (sent == kWarm) {
      while (received.load(std::memory_order_acquire) < kWarm) std::this_thread::yield();
      start = Clock::now();
      allocs_start = g_allocs.load();
    }
    send(sent);
    ++sent;
  }
  while (received.load(std::memory_order_acquire) < kCount) std::this_thread::yield();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double n = static_cast<double>(kCount - kWarm);
  return {n / secs, static_cast<double>(g_allocs.load() - allocs_start) / n};
}

Result plain_pair() {
  asio::io_context io;
  asio::ip::udp::endpoint lo(asio::ip::make_address("127.0.0.1"), 0);
  asio::ip::udp::socket rx(io, lo), tx(io, lo);
  asio::socket_base::receive_buffer_size big(1 << 20);
  rx.set_option(big);
  auto to = rx.local_endpoint();
  std::atomic<std::uint64_t> received{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(65536);
    asio::ip::udp::endpoint from;
    while (received.load() < kCount) {
      rx.receive_from(asio::buffer(buf), from);
      received.fetch_add(1, std::memory_order_release);
    }
  });
  std::vector<std::uint8_t> d(kLen, 7);
  Result r = drive([&](std::uint64_t) { tx.send_to(asio::buffer(d), to); }, received);
  reader.join();
  return r;
}

// DriftSocket to DriftSocket; `to_stream` picks a stream's packet channel as the receiving end,
// otherwise the datagram subscriber.
Result drift_pair(rt::Runtime& runtime, bool to_stream) {
  DriftSocket a = socket::create(), b = socket::create();
  const SocketAddr lo = SocketAddr::v4(127, 0, 0, 1, 0);
  if (!socket::bind(a, lo, runtime.executor()) || !socket::bind(b, lo, runtime.executor())) std::abort();
  const SocketAddr to = *socket::local_addr(b);
  std::atomic<std::uint64_t> received{0};
  std::vector<std::uint8_t> d(kLen, 7);

  std::optional<stream::DriftStream> st;
  rt::TaskHandle<void> consumer;
  if (to_stream) {
    st.emplace(stream::handle::build(0x5EED));
    if (!socket::register_stream(*st, b)) std::abort();
    header::PacketHeader{header::DATA, 0, 0x5EED, 0, 0, 0}.write(d.data());
    consumer = rt::spawn(runtime.executor(), [](PacketInbox rx, std::atomic<std::uint64_t>& n) -> asio::awaitable<void> {
      while (auto m = co_await rx.recv()) n.fetch_add(1, std::memory_order_release);
    }(std::move(*st->take_packet_receiver()), received));
  } else {
    auto sub = socket::subscribe_datagrams(b);
    if (!sub) std::abort();
    consumer = rt::spawn(runtime.executor(), [](DatagramReceiver rx, std::atomic<std::uint64_t>& n) -> asio::awaitable<void> {
      while (auto m = co_await rx.recv()) n.fetch_add(1, std::memory_order_release);
    }(std::move(*sub), received));
  }
  Result r = drive([&](std::uint64_t) { (void)socket::send_datagram(a, d, to); }, received);
  consumer.abort();
  return r;
}

}  // namespace

int main() {
  rt::Runtime runtime{rt::RuntimeOptions{2}};
  Result plain = plain_pair();
  Result sub = drift_pair(runtime, false);
  Result str = drift_pair(runtime, true);
  std::printf("datagrams of %zu bytes on 127.0.0.1, %llu measured, window %llu\n", kLen,
              static_cast<unsigned long long>(kCount - kWarm), static_cast<unsigned long long>(kWindow));
  std::printf("  plain UDP socket pair          %10.0f packets/s\n", plain.pps);
  std::printf("  DriftSocket -> subscriber      %10.0f packets/s   %.3f heap allocations/packet\n", sub.pps,
              sub.allocs_per_packet);
  std::printf("  DriftSocket -> stream channel  %10.0f packets/s   %.3f heap allocations/packet\n", str.pps,
              str.allocs_per_packet);
  return 0;
}
