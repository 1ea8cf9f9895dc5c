// Noise IK handshakes per second and secretstream throughput: the program's own Push and Pull (on
// libcrypto's ChaCha20 and Poly1305) beside libsodium's crypto_secretstream_xchacha20poly1305, the
// same construction, as the yardstick.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/noise.hpp"
#include "meshquill-dht/secretstream.hpp"

namespace {

using namespace meshquill_dht;

// Both handshake messages carry these same four bytes.
const std::vector<std::uint8_t> kPayload = {0x01, 0x00, 0x00, 0x01};

std::pair<secretstream::Key, secretstream::Header> random_key_and_header() {
  std::pair<secretstream::Key, secretstream::Header> kh;
  crypto::random_bytes(kh.first);
  crypto::random_bytes(kh.second);
  return kh;
}

// One full exchange: both roles, both messages, both finalize calls.
void BM_HandshakeBothRoles(benchmark::State& st) {
  // The static key pairs are made once, outside the timing. In the IK pattern the initiator must
  // know the responder's static public key beforehand, hence its place in new_initiator.
  const KeyPair client = KeyPair::generate();
  const KeyPair server = KeyPair::generate();
  for (auto _ : st) {
    auto init = noise::HandshakeState::new_initiator(client, server.public_key);
    auto resp = noise::HandshakeState::new_responder(server);
    // The order is fixed: each side reads what the other just wrote, and finalize comes only after
    // both messages. Results are dereferenced unchecked, so every step has to succeed.
    auto m1 = init.write_raw(kPayload);
    auto p1 = resp.read_raw(*m1);
    auto m2 = resp.write_raw(kPayload);
    auto p2 = init.read_raw(*m2);
    auto a = init.finalize();
    auto b = resp.finalize();
    // Using one field from each side's result keeps the compiler from discarding either finalize.
    benchmark::DoNotOptimize(a->tx);
    benchmark::DoNotOptimize(b->rx);
  }
  // One iteration counts as one handshake but holds the work of both peers, including setting up
  // their states.
  st.counters["handshakes/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeBothRoles)->Unit(benchmark::kMicrosecond);

void BM_Push(benchmark::State& st) {
  const std::size_t n = std::size_t(st.range(0));
  const auto [key, header] = random_key_and_header();
  // A single Push serves the whole run, and its state moves on with every message, so each
  // iteration seals the same plaintext at a new position in the stream.
  auto push = secretstream::Push::with_header(key, header);
  std::vector<std::uint8_t> plain(n, 0x5a), out(n + secretstream::ABYTES);
  for (auto _ : st) {
    push.push(plain, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Only plaintext bytes count; the ABYTES added to each message are left out, here and in the
  // other stream benchmarks, so the figures compare directly.
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(n));
}
BENCHMARK(BM_Push)->Arg(1024)->Arg(16384)->Arg(65536);

void BM_Pull(benchmark::State& st) {
  const std::size_t n = std::size_t(st.range(0));
  const auto [key, header] = random_key_and_header();
  // Pre-encrypt a batch so that the loop measures pull alone; a fresh Pull (one HChaCha20 per
  // batch) rewinds to its start.
  constexpr std::size_t kBatch = 256;
  auto push = secretstream::Push::with_header(key, header);
  std::vector<std::vector<std::uint8_t>> msgs;
  std::vector<std::uint8_t> plain(n, 0x5a), out(n);
  // Messages depend on their position in the stream, so they must later be pulled in this order.
  // At the largest size the batch holds 256 * 65536 bytes, 16 MiB of plaintext.
  for (std::size_t i = 0; i < kBatch; ++i) msgs.push_back(push.push(plain));
  auto pull = secretstream::Pull(key, header);
  std::size_t i = 0;
  for (auto _ : st) {
    // Once message 255 is read, the state expects a message 256 that doesn't exist. Going back to
    // message 0 needs a state at the stream's start, otherwise authentication fails.
    if (i == kBatch) {
      pull = secretstream::Pull(key, header);
      i = 0;
    }
    if (!pull.pull(msgs[i++], out)) st.SkipWithError("pull failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(n));
}
BENCHMARK(BM_Pull)->Arg(1024)->Arg(16384)->Arg(65536);

// Sealing in place, as the secret stream's write path does: the plaintext already sits where its
// ciphertext goes.
void BM_PushInPlace(benchmark::State& st) {
  const std::size_t n = std::size_t(st.range(0));
  const auto [key, header] = random_key_and_header();
  auto push = secretstream::Push::with_header(key, header);
  std::vector<std::uint8_t> buf(n + secretstream::ABYTES, 0x5a);
  for (auto _ : st) {
    // The sealed form is one encrypted tag byte, the ciphertext, then the authenticator. Plaintext
    // starting at offset 1 is therefore overwritten byte for byte by its own ciphertext. From the
    // second iteration on, the input is the previous output, which doesn't matter because the
    // cipher's cost doesn't depend on content.
    push.push(std::span<const std::uint8_t>(buf.data() + 1, n), buf);
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(n));
}
BENCHMARK(BM_PushInPlace)->Arg(16384)->Arg(65536);

void BM_SodiumPush(benchmark::State& st) {
  const std::size_t n = std::size_t(st.range(0));
  const auto [key, header] = random_key_and_header();
  crypto_secretstream_xchacha20poly1305_state s;
  secretstream::Header h;
  // libsodium generates the header itself and writes it to h, so only the key comes from the
  // helper.
  crypto_secretstream_xchacha20poly1305_init_push(&s, h.data(), key.data());
  std::vector<std::uint8_t> plain(n, 0x5a), out(n + secretstream::ABYTES);
  for (auto _ : st) {
    // The null pointers skip the output length, which is known to be n + ABYTES, and the
    // additional data; tag 0 marks an ordinary message.
    crypto_secretstream_xchacha20poly1305_push(&s, out.data(), nullptr, plain.data(), n, nullptr, 0, 0);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(n));
}
BENCHMARK(BM_SodiumPush)->Arg(1024)->Arg(16384)->Arg(65536);

void BM_SodiumPull(benchmark::State& st) {
  const std::size_t n = std::size_t(st.range(0));
  const auto [key, header] = random_key_and_header();
  constexpr std::size_t kBatch = 256;
  crypto_secretstream_xchacha20poly1305_state s;
  secretstream::Header h;
  crypto_secretstream_xchacha20poly1305_init_push(&s, h.data(), key.data());
  std::vector<std::vector<std::uint8_t>> msgs;
  std::vector<std::uint8_t> plain(n, 0x5a), out(n);
  for (std::size_t i = 0; i < kBatch; ++i) {
    msgs.emplace_back(n + secretstream::ABYTES);
    crypto_secretstream_xchacha20poly1305_push(&s, msgs.back().data(), nullptr, plain.data(), n, nullptr, 0, 0);
  }
  // Starting at kBatch makes the first iteration run init_pull, which is needed because s still
  // holds the sending state left by the encryption above.
  std::size_t i = kBatch;
  for (auto _ : st) {
    if (i == kBatch) {
      // Same key and header as the sender, so the state is back at message 0. This costs one
      // initialization per 256 messages, matching the rewind in BM_Pull.
      crypto_secretstream_xchacha20poly1305_init_pull(&s, h.data(), key.data());
      i = 0;
    }
    unsigned char tag = 0;
    if (crypto_secretstream_xchacha20poly1305_pull(&s, out.data(), nullptr, &tag, msgs[i].data(), msgs[i].size(),
                                                   nullptr, 0) != 0) {
      st.SkipWithError("pull failed");
    }
    ++i;
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(n));
}
BENCHMARK(BM_SodiumPull)->Arg(1024)->Arg(16384)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
