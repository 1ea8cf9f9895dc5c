// Prints one table: one-direction throughput of a secret stream over TCP and over a Drift stream
// on 127.0.0.1, each beside the raw stream under it in the same run, for two write sizes.
//
//   meshquill_dht_stream_bench [--mib N] [--rounds N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "meshquill-dht/secret_stream/session.hpp"
#include "rt/runtime.hpp"
#include "support/drift_pair.hpp"
#include "support/secret_pair.hpp"
#include "support/tcp_pair.hpp"

namespace {

using namespace meshquill_dht;
using Clock = std::chrono::steady_clock;
using asio::use_awaitable;

// Each measurement runs a writer in the calling coroutine and a reader as a spawned task, and
// times from just before the reader starts until it has seen the end of the stream. The raw and
// the encrypted run share that shape and their buffer sizes, so the ratio of the two shows what
// the secret stream costs. Main repeats both for each write size on a fresh connection pair per
// run, turns seconds into Gb/s and prints medians. A transfer that comes up short is reported on
// stderr, but its time still enters the table.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Raw: writes `bytes` in writes of `chunk`, shuts down, and the other side reads to the end.
template <class S>
asio::awaitable<double> raw_run(S& writer, S& reader, std::uint64_t bytes, std::size_t chunk) {
  auto ex = co_await asio::this_coro::executor;
  auto t0 = Clock::now();
  // The lambda captures nothing and takes the reader by reference, so the coroutine frame does not
  // depend on the temporary closure. The reference stays good because the task is joined before
  // this function returns.
  auto read_task = rt::spawn(ex, [](S& reader) -> asio::awaitable<std::uint64_t> {
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      std::error_code ec;
      std::size_t n = co_await reader.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      // End of stream arrives as an error code too, so a normal end and a failure both leave the
      // loop here; the byte count compared after the join tells them apart.
      if (ec) break;
      total += n;
    }
    co_return total;
  }(reader));
  std::vector<std::uint8_t> buf(chunk, 0x5a);
  for (std::uint64_t left = bytes; left > 0;) {
    // The last write is cut to what is left: 100 KiB in 64 KiB writes goes out as 64 and then 36.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    co_await asio::async_write(writer, asio::buffer(buf.data(), n), use_awaitable);
    left -= n;
  }
  // A stream with an awaitable shutdown takes the first branch; a TCP socket has only the plain
  // call and closes its sending side. Without either, the reader would never see the end and the
  // join below would wait forever.
  if constexpr (requires { writer.async_shutdown(use_awaitable); }) {
    co_await writer.async_shutdown(use_awaitable);
  } else {
    writer.shutdown(asio::ip::tcp::socket::shutdown_send);
  }
  const std::uint64_t got = *co_await read_task.join();
  // Taken after the join, so the time covers the bytes still in flight when the last write
  // returned.
  const double dt = seconds_since(t0);
  if (got != bytes) std::fprintf(stderr, "raw: short transfer %llu of %llu\n", (unsigned long long)got, (unsigned long long)bytes);
  co_return dt;
}

// Encrypted: the same over two secret streams established on the given transports.
template <class S>
asio::awaitable<double> secret_run(S writer_t, S reader_t, const tw_test::NoiseKeys& hs, std::uint64_t bytes, std::size_t chunk) {
  // The transports come in by value because each one is moved into its secret stream, which owns
  // it from then on. They are therefore gone when the run ends, and a caller cannot use the same
  // pair twice.
  auto ex = co_await asio::this_coro::executor;
  auto w = co_await SecretStream::establish(secret_stream::make_transport(std::move(writer_t)), hs.initiator, true);
  auto r = co_await SecretStream::establish(secret_stream::make_transport(std::move(reader_t)), hs.responder, false);
  if (!w || !r) {
    std::fprintf(stderr, "establish failed\n");
    // Zero seconds marks a run that never started; gbit turns it into a rate of 0 instead of
    // dividing by it.
    co_return 0.0;
  }
  // Started after both ends are established, so the setup is not part of the figure.
  auto t0 = Clock::now();
  auto read_task = rt::spawn(ex, [](SecretStream& reader) -> asio::awaitable<std::uint64_t> {
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await reader.read_some(buf);
      // An error and a read of zero bytes both end the loop; here the end of the stream is a zero
      // count, not an error code as in the raw run.
      if (!n || *n == 0) break;
      total += *n;
    }
    co_return total;
  }(*r));
  std::vector<std::uint8_t> buf(chunk, 0x5a);
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    auto ok = co_await w->write_all(std::span(buf).first(n));
    if (!ok) {
      std::fprintf(stderr, "write failed: %s\n", ok.error().message().c_str());
      // Leaves only the write loop: the shutdown and the join below still run, so the reader task
      // is not left holding a reference to a dead stream.
      break;
    }
    left -= n;
  }
  (void)co_await w->shutdown();
  const std::uint64_t got = *co_await read_task.join();
  const double dt = seconds_since(t0);
  if (got != bytes) std::fprintf(stderr, "secret: short transfer %llu of %llu\n", (unsigned long long)got, (unsigned long long)bytes);
  co_return dt;
}

// Decimal gigabits: 256 MiB is 268435456 bytes, which in one second gives about 2.15 Gb/s.
double gbit(std::uint64_t bytes, double s) { return s > 0 ? bytes * 8 / s / 1e9 : 0; }

// Takes a copy, so sorting leaves the caller's order alone. With an even count it picks the upper
// of the two middle values: index 2 of 4. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 256;
  int rounds = 3;
  std::string only;          // "tcp" or "drift": that transport alone
  std::size_t only_chunk = 0;  // that write size alone
  // Options are read as name and value pairs. An unknown name is skipped along with its value, and
  // a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (k == "--only") only = argv[i + 1];
    if (k == "--chunk") only_chunk = std::strtoull(argv[i + 1], nullptr, 10);
  }
  rt::Runtime rt;
  const std::uint64_t bytes = mib << 20;
  const tw_test::NoiseKeys hs = tw_test::noise_handshake();

  std::printf("\nSecret stream vs the raw stream under it, one direction, 127.0.0.1, %llu MiB, median of %d (%zu workers)\n\n",
              (unsigned long long)mib, rounds, rt.workers());
  std::printf("| %-10s | %-8s | %14s | %14s | %9s |\n", "transport", "write", "raw", "encrypted", "enc/raw");
  std::printf("|------------|----------|----------------|----------------|-----------|\n");
  std::vector<std::size_t> chunks{256 * 1024, 64 * 1024, 32 * 1024, 16 * 1024};
  if (only_chunk) chunks = {only_chunk};
  for (std::size_t chunk : chunks) {
    // Raw and encrypted rounds interleaved.
    std::vector<double> raw, enc;
    for (int i = 0; i < rounds && only != "drift"; ++i) {
      {
        tw_test::TcpPair t = tw_test::tcp_pair(rt);
        raw.push_back(gbit(bytes, rt.block_on(raw_run(t.a, t.b, bytes, chunk))));
      }
      {
        tw_test::TcpPair t = tw_test::tcp_pair(rt);
        enc.push_back(gbit(bytes, rt.block_on(secret_run(std::move(t.a), std::move(t.b), hs, bytes, chunk))));
      }
    }
    // Empty when the other transport alone was asked for; the row is then left out.
    if (!raw.empty()) {
      std::printf("| %-10s | %5zu KiB | %9.2f Gb/s | %9.2f Gb/s | %9.3f |\n", "tcp", chunk / 1024, median(raw),
                  median(enc), median(enc) / median(raw));
    }
    std::fflush(stdout);
    // The vectors are shared by both transports, so they are emptied to keep TCP rounds out of the
    // Drift medians.
    raw.clear();
    enc.clear();
    for (int i = 0; i < rounds && only != "tcp"; ++i) {
      {
        tw_test::DriftPair p = tw_test::make_pair(rt);
        // The states are taken out before the run because settle needs them after the streams
        // themselves are gone.
        const std::vector<driftsock::native::stream::SharedState> st{p.a->state(), p.b->state()};
        raw.push_back(gbit(bytes, rt.block_on(raw_run(*p.a, *p.b, bytes, chunk))));
        // The raw run only borrowed the streams, so the pair still owns them and has to let go
        // before settle. The encrypted run below moves them out, and they end with it.
        p.a.reset();
        p.b.reset();
        tw_test::settle(st);
      }
      {
        tw_test::DriftPair p = tw_test::make_pair(rt);
        const std::vector<driftsock::native::stream::SharedState> st{p.a->state(), p.b->state()};
        enc.push_back(gbit(bytes, rt.block_on(secret_run(std::move(*p.a), std::move(*p.b), hs, bytes, chunk))));
        tw_test::settle(st);
      }
    }
    if (!raw.empty()) {
      std::printf("| %-10s | %5zu KiB | %9.2f Gb/s | %9.2f Gb/s | %9.3f |\n", "drift", chunk / 1024, median(raw),
                  median(enc), median(enc) / median(raw));
    }
    std::fflush(stdout);
  }
  return 0;
}
