// Secret streams over an in-memory pipe and over TCP on 127.0.0.1, after a real Noise handshake.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "meshquill-dht/secret_stream/frame.hpp"
#include "meshquill-dht/secret_stream/session.hpp"
#include "rt/runtime.hpp"
#include "support/drift_pair.hpp"
#include "meshquill-dht/secret_stream/framed.hpp"
#include "rt/time.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"
#include "unit/meshquill-dht/hex_util.hpp"
#include "unit/meshquill-dht-stream/stream_support.hpp"

namespace {

using namespace meshquill_dht;
using namespace std::chrono_literals;
using stream_test::Bytes;
using Slot = SecretStream::Slot;
namespace fr = secret_stream::frame;

// Over the in-memory pipe nothing happens outside the runtime, so its clock jumps to the next
// deadline whenever every task waits: keepalives and time-outs take no wall time.
class SecretStreamTest : public ::testing::Test {
 protected:
  explicit SecretStreamTest(bool test_clock = true)
      : clock(test_clock ? std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto) : nullptr),
        rt(rt::RuntimeOptions{.workers = 3, .clock = clock}) {}

  std::shared_ptr<rt::TestClock> clock;
  rt::Runtime rt;
  stream_test::Handshake hs = stream_test::noise_handshake();

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  static SecretStream must(SecretStream::Result<SecretStream> r) {
    if (!r) throw std::runtime_error("establish failed: " + r.error().message());
    return std::move(*r);
  }

  asio::awaitable<std::pair<SecretStream, SecretStream>> pair_over(stream_test::Pipe& pipe) {
    auto a = must(co_await secret_stream::session::establish(std::move(pipe.a), hs.initiator, true));
    auto b = must(co_await secret_stream::session::establish(std::move(pipe.b), hs.responder, false));
    co_return std::pair<SecretStream, SecretStream>(std::move(a), std::move(b));
  }

  // What the responder's side of the wire looks like when a test plays it by hand: its id
  // message, and a Push to make its encrypted frames.
  struct RawResponder {
    secretstream::Header header{};
    std::optional<secretstream::Push> push;
    Bytes id_frame;
    Bytes frame(std::span<const std::uint8_t> plaintext) {
      fr::Buffer out;
      fr::append_encrypted_frame(out, *push, plaintext);
      return Bytes(out.data(), out.data() + out.size());
    }
  };
  RawResponder raw_responder() {
    RawResponder r;
    crypto::random_bytes(r.header);
    r.push.emplace(secretstream::Push::with_header(hs.responder.tx, r.header));
    auto id = fr::stream_id(hs.responder.handshake_hash, false);
    Bytes body(id.begin(), id.end());
    body.insert(body.end(), r.header.begin(), r.header.end());
    r.id_frame = stream_test::frame_of(body);
    return r;
  }
  // What a hand-played responder sends, for a test that feeds it in pieces: its id message,
  // then six messages of growing size, each followed by a keepalive; and the text they carry.
  std::pair<Bytes, Bytes> six_messages() {
    auto raw = raw_responder();
    Bytes wire = raw.id_frame;
    Bytes text;
    for (std::uint32_t i = 0; i < 6; ++i) {
      Bytes t = stream_test::pattern(1 + i * 37, i);
      text.insert(text.end(), t.begin(), t.end());
      Bytes f = raw.frame(t);
      wire.insert(wire.end(), f.begin(), f.end());
      Bytes k = raw.frame({});
      wire.insert(wire.end(), k.begin(), k.end());
    }
    return {std::move(wire), std::move(text)};
  }
};

asio::awaitable<Bytes> read_exactly(SecretStream& s, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await s.read_some(std::span(out).subspan(got));
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  co_return out;
}

TEST_F(SecretStreamTest, IdMessageIsFiftyNineBytesAndCarriesThePushHeader) {
  run([&]() -> asio::awaitable<void> {
    auto pipe = stream_test::make_pipe(co_await asio::this_coro::executor);
    auto peer = std::move(pipe.b);
    auto a = must(co_await secret_stream::session::establish(std::move(pipe.a), hs.initiator, true));
    Bytes id = co_await stream_test::raw_read_exact(*peer, 59);
    CO_ASSERT_EQ(id.size(), 59u);
    EXPECT_EQ(id[0], 0x38);
    EXPECT_EQ(id[1], 0x00);
    EXPECT_EQ(id[2], 0x00);
    const auto own = fr::stream_id(hs.initiator.handshake_hash, true);
    EXPECT_TRUE(std::equal(own.begin(), own.end(), id.begin() + 3));
    // The rest is the header of the stream's Push: the responder's Pull made from it decrypts.
    secretstream::Header header;
    std::copy(id.begin() + 35, id.end(), header.begin());
    secretstream::Pull pull(hs.responder.rx, header);
    const std::uint8_t hi[] = {'h', 'i'};
    {
      auto ok_ = co_await a.write_all(hi);
      EXPECT_TRUE(ok_);
    }
    Bytes frame = co_await stream_test::raw_read_exact(*peer, 3 + 2 + 17);
    auto m = pull.pull(std::span<const std::uint8_t>(frame).subspan(3));
    CO_ASSERT_TRUE(m);
    EXPECT_EQ(m->plaintext, Bytes({'h', 'i'}));
  }());
}

TEST_F(SecretStreamTest, WhatThePeerSendsFirstIsChecked) {
  struct Case {
    const char* name;
    std::function<Bytes(RawResponder&)> wire;
    bool close_after;
    std::string expect;  // error text, or "EOF" for a clean end
  };
  const Case cases[] = {
      {"55-byte first frame", [](RawResponder&) { return stream_test::frame_of(Bytes(55, 1)); }, false,
       "invalid ID header: expected 56 bytes, got 55"},
      {"57-byte first frame", [](RawResponder&) { return stream_test::frame_of(Bytes(57, 1)); }, false,
       "invalid ID header: expected 56 bytes, got 57"},
      {"huge first frame", [](RawResponder&) { return Bytes{0xFF, 0xFF, 0xFF}; }, false,
       "invalid ID header: expected 56 bytes, got 16777215"},
      {"wrong id", [](RawResponder&) { return stream_test::frame_of(Bytes(56, 7)); }, false,
       "stream ID mismatch: remote peer sent wrong identity"},
      {"closed before the id", [](RawResponder&) { return Bytes{0x38, 0x00}; }, true,
       "unexpected EOF during handshake"},
      {"16-byte body",
       [](RawResponder& r) {
         Bytes w = r.id_frame;
         Bytes f = stream_test::frame_of(Bytes(16, 0));
         w.insert(w.end(), f.begin(), f.end());
         return w;
       },
       false, "secretstream decryption failed: ciphertext too short"},
      {"forged message",
       [](RawResponder& r) {
         Bytes w = r.id_frame;
         Bytes f = stream_test::frame_of(Bytes(40, 0));
         w.insert(w.end(), f.begin(), f.end());
         return w;
       },
       false, "secretstream decryption failed: decryption failed"},
      {"forged large message",
       [](RawResponder& r) {
         Bytes w = r.id_frame;
         Bytes f = stream_test::frame_of(Bytes(1 << 20, 0));
         w.insert(w.end(), f.begin(), f.end());
         return w;
       },
       false, "secretstream decryption failed: decryption failed"},
      {"closed inside a frame",
       [](RawResponder& r) {
         Bytes w = r.id_frame;
         const std::uint8_t text[] = {1, 2, 3};
         Bytes f = r.frame(text);
         w.insert(w.end(), f.begin(), f.end() - 1);
         return w;
       },
       true, "I/O error: unexpected end of file"},
      {"keepalive, then closed at a frame boundary",
       [](RawResponder& r) {
         Bytes w = r.id_frame;
         Bytes f = r.frame({});
         w.insert(w.end(), f.begin(), f.end());
         return w;
       },
       true, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      // Room for the largest case whole: the reading side reads only after it is written.
      auto pipe = stream_test::make_pipe(co_await asio::this_coro::executor, 2 << 20);
      auto peer = std::move(pipe.b);
      auto a = must(co_await secret_stream::session::establish(std::move(pipe.a), hs.initiator, true));
      auto raw = raw_responder();
      {
        auto ok_ = co_await stream_test::raw_write(*peer, c.wire(raw));
        EXPECT_TRUE(ok_);
      }
      if (c.close_after) peer->close();
      std::uint8_t buf[64];
      auto r = co_await a.read_some(buf);
      if (c.expect == "EOF") {
        EXPECT_EQ(r, std::size_t{0});
      } else {
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.expect);
        // The failed stream lets go of its frame buffer.
        EXPECT_EQ(a.stats().read_buffer_bytes, 0u);
        // A failed stream stays failed.
        auto again = co_await a.read_some(buf);
        CO_ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), c.expect);
      }
    }());
  }
}

TEST_F(SecretStreamTest, WaitingForThePeersIdKeepsTheMessagesBehindIt) {
  run([&]() -> asio::awaitable<void> {
    auto pipe = stream_test::make_pipe(co_await asio::this_coro::executor, 1 << 16);
    auto peer = std::move(pipe.b);
    auto a = must(co_await secret_stream::session::establish(std::move(pipe.a), hs.initiator, true));
    auto raw = raw_responder();
    Bytes wire = raw.id_frame;
    const std::uint8_t text[] = {7, 8, 9};
    Bytes f = raw.frame(text);
    wire.insert(wire.end(), f.begin(), f.end());
    {
      auto awaited_ = co_await stream_test::raw_write(*peer, wire);
      CO_ASSERT_TRUE(awaited_);
    }
    {
      auto awaited_ = co_await a.wait_remote_id();
      CO_ASSERT_TRUE(awaited_);
    }
    CO_ASSERT_TRUE(co_await a.wait_remote_id());  // once checked, at once
    auto m = co_await a.recv();
    CO_ASSERT_TRUE(m && *m);
    EXPECT_EQ(**m, Bytes(std::begin(text), std::end(text)));
  }());
  // A wrong id, or the end before one, fails the wait as it would fail a read.
  for (bool close : {false, true}) {
    run([&]() -> asio::awaitable<void> {
      auto pipe = stream_test::make_pipe(co_await asio::this_coro::executor, 1 << 16);
      auto peer = std::move(pipe.b);
      auto a = must(co_await secret_stream::session::establish(std::move(pipe.a), hs.initiator, true));
      if (close) peer->close();
      else CO_ASSERT_TRUE(co_await stream_test::raw_write(*peer, stream_test::frame_of(Bytes(56, 7))));
      auto r = co_await a.wait_remote_id();
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), close ? "unexpected EOF during handshake"
                                           : "stream ID mismatch: remote peer sent wrong identity");
    }());
  }
}

TEST_F(SecretStreamTest, OneWriteTakesAtMostOneFrame) {
  run([&]() -> asio::awaitable<void> {
    auto pipe = stream_test::make_pipe(co_await asio::this_coro::executor, 1 << 20);
    auto [a, b] = co_await pair_over(pipe);
    const Bytes data = stream_test::pattern(20'000'000, 11);
    auto reader = rt::spawn(co_await asio::this_coro::executor, read_exactly(b, data.size()));
    auto first = co_await a.write_some(data);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, 16'777'198u);
    auto second = co_await a.write_some(std::span(data).subspan(*first));
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(*second, 20'000'000u - 16'777'198u);
    auto got = co_await reader.join();
    CO_ASSERT_TRUE(got);
    EXPECT_TRUE(*got == data);
  }());
}

TEST_F(SecretStreamTest, OversizedMessageIsRefusedWithoutDesynchronising) {
  run([&]() -> asio::awaitable<void> {
    auto pipe = stream_test::make_pipe(co_await asio::this_coro::executor);
    auto [a, b] = co_await pair_over(pipe);
    Bytes big(16'777'199, 0);
    auto r = co_await a.send(big);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "message too large: 16777216 bytes exceeds maximum 16777215");
    const std::uint8_t ok[] = {'o', 'k'};
    {
      auto ok_ = co_await a.send(ok);
      EXPECT_TRUE(ok_);
    }
    auto m = co_await b.recv();
    CO_ASSERT_TRUE(m && *m);
    EXPECT_EQ(**m, Bytes({'o', 'k'}));
  }());
}

TEST_F(SecretStreamTest, TamperedByteEndsTheStreamWithDecryptionFailed) {
  run([&]() -> asio::awaitable<void> {
    auto pipe = stream_test::make_pipe(co_await asio::this_coro::executor);
    // One bit of the first data frame's ciphertext changes in flight.
    const std::uint64_t target = 59 + 3 + 5;
    pipe.a_to_b->tamper = [target](std::uint64_t offset, std::span<std::uint8_t> bytes) {
      if (target >= offset && target < offset + bytes.size()) bytes[target - offset] ^= 0x01;
    };
    auto [a, b] = co_await pair_over(pipe);
    const Bytes text = stream_test::pattern(100, 3);
    {
      auto ok_ = co_await a.write_all(text);
      EXPECT_TRUE(ok_);
    }
    {
      auto ok_ = co_await a.write_all(text);
      EXPECT_TRUE(ok_);
    }
    std::uint8_t buf[256];
    auto r = co_await b.read_some(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<SecretstreamError>());
    EXPECT_EQ(r.error().message(), "secretstream decryption failed: decryption failed");
    EXPECT_EQ(secret_stream::io::to_io_error(r.error()).kind(), secret_stream::IoKind::InvalidData);
    // The next frame is intact, but the stream has ended for good.
    auto again = co_await b.read_some(buf);
    CO_ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "secretstream decryption failed: decryption failed");
  }());
}

TEST_F(SecretStreamTest, KeepalivesFlowWhileIdle) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pipe = stream_test::make_pipe(ex);
    auto [a, b] = co_await pair_over(pipe);
    b.set_timer(Slot::Keepalive, 0s);
    a.set_timer(Slot::Keepalive, 5s);
    // A waiting read is what sends keepalives; it runs in its own task (its own strand).
    auto a_reader = rt::spawn(ex, read_exactly(a, 3));
    auto b_reader = rt::spawn(ex, read_exactly(b, 5));
    co_await rt::sleep(16s);
    EXPECT_EQ(a.stats().keepalives_sent, 3u);  // at 5, 10 and 15 s
    const std::uint8_t after[] = {'a', 'f', 't', 'e', 'r'};
    {
      auto ok_ = co_await a.write_all(after);
      EXPECT_TRUE(ok_);
    }
    auto got = co_await b_reader.join();
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, Bytes(std::begin(after), std::end(after)));
    // Every keepalive sent before the data arrived first and produced no bytes.
    EXPECT_EQ(b.stats().keepalives_received, 3u);
    EXPECT_EQ(b.stats().keepalives_sent, 0u);
    const std::uint8_t bye[] = {'b', 'y', 'e'};
    {
      auto ok_ = co_await b.write_all(bye);
      EXPECT_TRUE(ok_);
    }
    auto a_got = co_await a_reader.join();
    CO_ASSERT_TRUE(a_got);
    EXPECT_EQ(*a_got, Bytes(std::begin(bye), std::end(bye)));
  }());
}

TEST_F(SecretStreamTest, IdleTimeOutFires) {
  run([&]() -> asio::awaitable<void> {
    auto pipe = stream_test::make_pipe(co_await asio::this_coro::executor);
    auto [a, b] = co_await pair_over(pipe);
    a.set_timer(Slot::Keepalive, 0s);
    b.set_timer(Slot::Keepalive, 0s);
    const std::uint8_t first[] = {1};
    {
      auto ok_ = co_await a.write_all(first);
      EXPECT_TRUE(ok_);
    }
    std::uint8_t buf[8];
    {
      auto got_ = co_await b.read_some(buf);
      EXPECT_EQ(got_, std::size_t{1});
    }
    b.set_timer(Slot::Idle, 20s);
    const rt::TimePoint armed = clock->now();
    auto r = co_await b.read_some(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(clock->now() - armed, 20s);
    EXPECT_EQ(r.error().message(), "I/O error: Stream timed out");
    EXPECT_EQ(secret_stream::io::to_io_error(r.error()).kind(), secret_stream::IoKind::TimedOut);
    auto w = co_await b.write_some(buf);
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "I/O error: Stream timed out");
  }());
}

// A frame's bytes keep a stream from its idle time-out only while they come at a pace a working
// link keeps. A peer that announces the largest frame, sends a part of it, then trickles a byte a
// second is timed out one idle period after the part arrived, its frame buffer no larger than
// that part called for; a frame that comes slowly but steadily, over many idle periods, is read.
TEST_F(SecretStreamTest, ATrickledFrameTimesOutWhileASlowSteadyOneArrives) {
  constexpr std::size_t kPart = 1 << 20;
  // A stream with a 3 s idle time-out whose peer the test plays by hand: the peer's wire starts
  // with its id message.
  struct HandPlayed {
    std::shared_ptr<stream_test::PipeEnd> peer;
    SecretStream stream;
    RawResponder raw;
  };
  const auto hand_played = [this]() -> asio::awaitable<HandPlayed> {
    auto pipe = stream_test::make_pipe(co_await asio::this_coro::executor);
    std::shared_ptr<stream_test::PipeEnd> peer = std::move(pipe.b);
    auto a = must(co_await secret_stream::session::establish(std::move(pipe.a), hs.initiator, true));
    a.set_timer(Slot::Idle, 3s);
    co_return HandPlayed{std::move(peer), std::move(a), raw_responder()};
  };
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    HandPlayed h = co_await hand_played();
    Bytes opening = h.raw.id_frame;
    const std::uint8_t announced[] = {0xff, 0xff, 0xff};
    opening.insert(opening.end(), std::begin(announced), std::end(announced));
    opening.resize(opening.size() + kPart, 7);
    struct Trickle {
      rt::TimePoint started{};
      std::size_t buffer = 0;
    };
    auto trickle = std::make_shared<Trickle>();
    const auto trickler = [](std::shared_ptr<stream_test::PipeEnd> peer, Bytes opening, std::shared_ptr<Trickle> t,
                             SecretStream& a) -> asio::awaitable<void> {
      if (!co_await stream_test::raw_write(*peer, opening)) co_return;
      t->started = rt::clock_of(co_await asio::this_coro::executor).now();
      t->buffer = a.stats().read_buffer_bytes;
      const std::uint8_t one[] = {7};
      for (int i = 0; i < 60; ++i) {
        co_await rt::sleep(1s);
        if (!co_await stream_test::raw_write(*peer, one)) co_return;
      }
    };
    auto writer = rt::spawn(ex, trickler(h.peer, std::move(opening), trickle, h.stream));
    std::uint8_t buf[64];
    auto r = co_await h.stream.read_some(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "I/O error: Stream timed out");
    EXPECT_LE(clock->now() - trickle->started, 3s);
    EXPECT_LE(trickle->buffer, 2 * kPart);
    writer.abort();
    (void)co_await writer.join();
  }());
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    HandPlayed h = co_await hand_played();
    const Bytes text = stream_test::pattern(64 * 1024, 5);
    Bytes wire = h.raw.id_frame;
    const Bytes frame = h.raw.frame(text);
    wire.insert(wire.end(), frame.begin(), frame.end());
    // 2 KiB a second: the frame takes half a minute, ten idle periods.
    const auto steady = [](std::shared_ptr<stream_test::PipeEnd> peer, Bytes wire) -> asio::awaitable<void> {
      for (std::size_t at = 0; at < wire.size(); at += 2048) {
        if (at > 0) co_await rt::sleep(1s);
        if (!co_await stream_test::raw_write(*peer, std::span(wire).subspan(at, std::min<std::size_t>(2048, wire.size() - at)))) co_return;
      }
    };
    auto writer = rt::spawn(ex, steady(h.peer, std::move(wire)));
    const rt::TimePoint start = clock->now();
    Bytes got = co_await read_exactly(h.stream, text.size());
    EXPECT_GE(clock->now() - start, 30s);
    EXPECT_EQ(got, text);
    (void)co_await writer.join();
  }());
}

// A whole opening against fixed bytes: the id frame (stream id and push header, the header from a
// seeded source) and the first message's frame, from fixed keys.
TEST_F(SecretStreamTest, OpeningKnownAnswer) {
  HandshakeResult fixed;
  fixed.is_initiator = true;
  for (std::size_t i = 0; i < 32; ++i) {
    fixed.tx[i] = static_cast<std::uint8_t>(i);
    fixed.rx[i] = static_cast<std::uint8_t>(32 + i);
    fixed.remote_public_key[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  for (std::size_t i = 0; i < 64; ++i) fixed.handshake_hash[i] = static_cast<std::uint8_t>(64 + i);
  run([&]() -> asio::awaitable<void> {
    auto pipe = stream_test::make_pipe(co_await asio::this_coro::executor);
    auto peer = std::move(pipe.b);
    rt::SeededRandom header(3);
    auto a = must(co_await secret_stream::session::establish(std::move(pipe.a), fixed, true, header));
    const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    {
      auto ok_ = co_await a.send(hello);
      EXPECT_TRUE(ok_);
    }
    const Bytes wire = co_await stream_test::raw_read_exact(*peer, 3 + fr::ID_MESSAGE_BYTES + 3 + sizeof hello + 17);
    EXPECT_EQ(test::hex(wire),
              "38000094fb0daa8c524ba073b64474b26a08e937e3d797c96e594fb18f872e74aa1d0ced8f01dbe4140b1d89a9817b8a6f46b3"
              "01dd50d0a6e8eb9c16000066970f0621592dea30cf8779844e3cd4778445a2c5a0");
    // The header is the source's first 24 bytes, after the length and the 32-byte stream id.
    rt::SeededRandom again(3);
    Bytes first(24);
    again.fill(first);
    EXPECT_EQ(Bytes(wire.begin() + 3 + 32, wire.begin() + 3 + 56), first);
  }());
}

TEST_F(SecretStreamTest, FramesReadAsTheyCame) {
  run([&]() -> asio::awaitable<void> {
    auto pipe = stream_test::make_pipe(co_await asio::this_coro::executor);
    auto [a, b] = co_await pair_over(pipe);
    const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    {
      auto ok_ = co_await a.send(hello);
      EXPECT_TRUE(ok_);
    }
    {
      auto ok_ = co_await a.shutdown();
      EXPECT_TRUE(ok_);
    }
    // The id message, then the message sealed (17 bytes more), then the end between two frames.
    auto id = co_await secret_stream::framed::read_frame(b);
    CO_ASSERT_TRUE(id && *id);
    EXPECT_EQ((*id)->size(), fr::ID_MESSAGE_BYTES);
    auto sealed = co_await secret_stream::framed::read_frame(b);
    CO_ASSERT_TRUE(sealed && *sealed);
    EXPECT_EQ((*sealed)->size(), sizeof hello + secretstream::ABYTES);
    auto end = co_await secret_stream::framed::read_frame(b);
    CO_ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }());
}

TEST_F(SecretStreamTest, ShutdownEndsThePeersReadsCleanly) {
  run([&]() -> asio::awaitable<void> {
    auto pipe = stream_test::make_pipe(co_await asio::this_coro::executor);
    auto [a, b] = co_await pair_over(pipe);
    const Bytes text = stream_test::pattern(1000, 9);
    {
      auto ok_ = co_await a.write_all(text);
      EXPECT_TRUE(ok_);
    }
    {
      auto ok_ = co_await a.shutdown();
      EXPECT_TRUE(ok_);
    }
    {
      auto got_ = co_await read_exactly(b, 2000);
      EXPECT_EQ(got_, text);
    }
    std::uint8_t buf[8];
    {
      auto got_ = co_await b.read_some(buf);
      EXPECT_EQ(got_, std::size_t{0});
    }
    auto end = co_await b.recv();
    EXPECT_TRUE(end && !*end);
    // The other direction still works.
    {
      auto ok_ = co_await b.send(text);
      EXPECT_TRUE(ok_);
    }
    auto m = co_await a.recv();
    CO_ASSERT_TRUE(m && *m);
    EXPECT_EQ(**m, text);
  }());
}

// Waits until the pipe holds a parked reader (or writer): the operation under test is then
// certainly waiting inside the transport.
asio::awaitable<void> until_parked(stream_test::Lane& lane, bool reader) {
  for (;;) {
    {
      std::lock_guard lk(lane.m);
      if (reader ? lane.reader.has_value() : lane.writer.has_value()) co_return;
    }
    co_await rt::sleep(1ms);
  }
}

// Runs `op` until it is parked in `lane`, then cancels it, and returns what it completed with.
template <class T>
asio::awaitable<T> cancel_when_parked(asio::awaitable<T> op, stream_test::Lane& lane, bool reader) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, failure, value, failure2] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
                                                       asio::co_spawn(ex, until_parked(lane, reader), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)failure2;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(value);
}

// A cancelled operation's error: the stream's own I/O error, never an exception.
bool aborted(const SecretStreamError& e) {
  const auto* io = e.get_if<IoError>();
  return io && io->kind() == secret_stream::IoKind::Interrupted && io->message() == "operation aborted";
}

// Runs `op`; once its read is parked in `lane` (waiting inside the transport), interrupts it
// from the caller's strand, as a task sharing the strand with the reader would. Returns what
// `op` completed with.
template <class T>
asio::awaitable<T> interrupt_when_parked(SecretStream& s, asio::awaitable<T> op, stream_test::Lane& lane) {
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lk(lane.m);
    lane.on_reader_parked = [ex, &s] { asio::post(ex, [&s] { s.interrupt_read(); }); };
  }
  T v = co_await std::move(op);
  {
    std::lock_guard lk(lane.m);
    lane.on_reader_parked = nullptr;
  }
  co_return v;
}

enum class EndedBy { Cancellation, Interruption };

// The peer's bytes arrive a few at a time; between any two pieces a read is waiting and is ended
// early (by its caller's cancellation, or by interrupt_read(): then recv_view() returns an empty
// view and read_some() the aborted error), so frames (and the id message) are cut at every
// possible place. Nothing is lost.
asio::awaitable<void> reads_ended_early_lose_nothing(SecretStream a, std::unique_ptr<secret_stream::Transport> peer,
                                                     stream_test::Lane& lane, std::pair<Bytes, Bytes> sent,
                                                     EndedBy how) {
  a.set_timer(Slot::Keepalive, 0s);
  const Bytes& wire = sent.first;
  std::size_t ended = 0;
  Bytes got;
  std::uint8_t buf[1000];
  for (std::size_t at = 0; at < wire.size(); at += 7) {
    // Interrupted, messages by view and bytes by read_some in turn.
    const bool by_view = how == EndedBy::Interruption && (at / 7) % 2 == 0;
    for (;;) {
      if (by_view) {
        auto r = co_await interrupt_when_parked(a, a.recv_view(), lane);
        CO_ASSERT_TRUE(r && *r);
        if ((*r)->empty()) break;
        got.insert(got.end(), (*r)->begin(), (*r)->end());
        continue;
      }
      SecretStream::Result<std::size_t> r;
      if (how == EndedBy::Interruption) {
        r = co_await interrupt_when_parked(a, a.read_some(buf), lane);
      } else {
        r = co_await cancel_when_parked(a.read_some(buf), lane, true);
      }
      if (!r && aborted(r.error())) break;
      CO_ASSERT_TRUE(r && *r > 0);
      got.insert(got.end(), buf, buf + *r);
    }
    ++ended;
    const bool written = co_await stream_test::raw_write(*peer, std::span(wire).subspan(at, std::min<std::size_t>(7, wire.size() - at)));
    CO_ASSERT_TRUE(written);
  }
  peer->close();
  for (;;) {
    auto r = co_await a.read_some(buf);
    CO_ASSERT_TRUE(r);
    if (*r == 0) break;
    got.insert(got.end(), buf, buf + *r);
  }
  EXPECT_EQ(got, sent.second);
  EXPECT_EQ(ended, (wire.size() + 6) / 7);
  // With no read waiting, an interruption does nothing: the end still reads as the end.
  a.interrupt_read();
  auto end = co_await a.recv_view();
  EXPECT_TRUE(end && !*end);
}

TEST_F(SecretStreamTest, ReadsEndedEarlyLoseNothing) {
  for (EndedBy how : {EndedBy::Cancellation, EndedBy::Interruption}) {
    SCOPED_TRACE(how == EndedBy::Cancellation ? "cancelled" : "interrupted");
    run([&]() -> asio::awaitable<void> {
      auto pipe = stream_test::make_pipe(co_await asio::this_coro::executor);
      auto a = must(co_await secret_stream::session::establish(std::move(pipe.a), hs.initiator, true));
      co_await reads_ended_early_lose_nothing(std::move(a), std::move(pipe.b), *pipe.b_to_a, six_messages(), how);
    }());
  }
}

// Puts `bytes` into `lane` at once, as a peer's write landing while the reader waits: a parked
// read completes, its completion then on its way to the reader but not yet run.
void deliver(stream_test::Lane& lane, std::span<const std::uint8_t> bytes) {
  std::lock_guard lk(lane.m);
  lane.data.insert(lane.data.end(), bytes.begin(), bytes.end());
  lane.written += bytes.size();
  stream_test::settle(lane);
}

// An interruption that comes in the same turn as the bytes a waiting read was given, before the
// read has resumed with them: a message they complete is delivered; otherwise the read ends early
// and keeps what came. Either way the next read is not ended by it, and nothing is lost. An
// interruption with no read under way does nothing at all.
TEST_F(SecretStreamTest, InterruptionAsTheBytesArriveLosesNothing) {
  struct Row {
    const char* name;
    std::size_t arriving;  // bytes of the first message's frame given with the interruption
  };
  const Row rows[] = {
      {"the whole frame", SIZE_MAX},
      {"its length prefix only", 3},
      {"part of its body", 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto pipe = stream_test::make_pipe(ex);
      auto a = must(co_await secret_stream::session::establish(std::move(pipe.a), hs.initiator, true));
      a.set_timer(Slot::Keepalive, 0s);
      stream_test::Lane& lane = *pipe.b_to_a;
      auto raw = raw_responder();
      const Bytes m1 = stream_test::pattern(300, 1);
      const Bytes m2 = stream_test::pattern(40, 2);
      Bytes wire = raw.id_frame;
      const std::size_t first = wire.size();
      const Bytes f1 = raw.frame(m1);
      const Bytes f2 = raw.frame(m2);
      wire.insert(wire.end(), f1.begin(), f1.end());
      wire.insert(wire.end(), f2.begin(), f2.end());
      const std::size_t cut = first + std::min(row.arriving, f1.size());

      // The rest comes once a read waits again (so a read that wrongly waits on past the
      // interruption gets it, and shows).
      const auto rest_when_parked = [&, ex] {
        std::lock_guard lk(lane.m);
        lane.on_reader_parked = [&, ex] { asio::post(ex, [&] { deliver(lane, std::span(wire).subspan(cut)); }); };
      };
      deliver(lane, std::span(wire).first(first));
      a.interrupt_read();  // no read under way: nothing to end
      {
        std::lock_guard lk(lane.m);
        lane.on_reader_parked = [&, ex] {
          asio::post(ex, [&] {
            deliver(lane, std::span(wire).subspan(first, cut - first));
            a.interrupt_read();
            rest_when_parked();
          });
        };
      }
      Bytes got;
      {
        auto r = co_await a.recv_view();
        CO_ASSERT_TRUE(r && *r);
        if (cut == first + f1.size()) {
          EXPECT_EQ(Bytes((*r)->begin(), (*r)->end()), m1);
        } else {
          EXPECT_TRUE((*r)->empty()) << "a read whose bytes complete no message ends early";
        }
        got.assign((*r)->begin(), (*r)->end());
      }
      // The next read waits for the rest and is not ended by the interruption.
      while (got.size() < m1.size() + m2.size()) {
        auto r = co_await a.recv_view();
        CO_ASSERT_TRUE(r && *r && !(*r)->empty());
        got.insert(got.end(), (*r)->begin(), (*r)->end());
      }
      Bytes both = m1;
      both.insert(both.end(), m2.begin(), m2.end());
      EXPECT_EQ(got, both);
      pipe.b->close();
      auto end = co_await a.recv_view();
      EXPECT_TRUE(end && !*end);
    }());
  }
}

TEST_F(SecretStreamTest, CancelledWriteFinishesItsFrameFirst) {
  run([&]() -> asio::awaitable<void> {
    auto pipe = stream_test::make_pipe(co_await asio::this_coro::executor, 1000);
    auto peer = std::move(pipe.b);
    auto a = must(co_await secret_stream::session::establish(std::move(pipe.a), hs.initiator, true));
    a.set_timer(Slot::Keepalive, 0s);
    const Bytes first = stream_test::pattern(5000, 1);
    const Bytes second = stream_test::pattern(3000, 2);
    // Nobody reads: the first write fills the pipe and waits; cancelled there, it has still
    // taken its bytes, and the rest of its frame goes out before the second write's.
    auto r = co_await cancel_when_parked(a.write_some(first), *pipe.a_to_b, false);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, first.size());
    auto reader = rt::spawn(co_await asio::this_coro::executor,
                            stream_test::raw_read_exact(*peer, 59 + 3 + 5017 + 3 + 3017));
    auto w = co_await a.write_some(second);
    CO_ASSERT_TRUE(w);
    auto wire = co_await reader.join();
    CO_ASSERT_TRUE(wire);
    CO_ASSERT_EQ(wire->size(), 59u + 3 + 5017 + 3 + 3017);
    secretstream::Header header;
    std::copy(wire->begin() + 35, wire->begin() + 59, header.begin());
    secretstream::Pull pull(hs.responder.rx, header);
    auto m1 = pull.pull(std::span<const std::uint8_t>(*wire).subspan(62, 5017));
    auto m2 = pull.pull(std::span<const std::uint8_t>(*wire).subspan(62 + 5017 + 3, 3017));
    CO_ASSERT_TRUE(m1 && m2);
    EXPECT_EQ(m1->plaintext, first);
    EXPECT_EQ(m2->plaintext, second);
  }());
}

asio::awaitable<void> pump_out(SecretStream& s, std::size_t total, std::uint32_t seed) {
  std::mt19937 sizes(seed);
  std::size_t sent = 0;
  std::uint32_t block = 0;
  while (sent < total) {
    const std::size_t n = std::min<std::size_t>(total - sent, 1 + sizes() % (256 * 1024));
    Bytes chunk = stream_test::pattern(n, seed * 1000003u + block++);
    auto r = co_await s.write_all(chunk);
    if (!r) throw std::runtime_error("write: " + r.error().message());
    sent += n;
  }
  auto r = co_await s.shutdown();
  if (!r) throw std::runtime_error("shutdown: " + r.error().message());
}

// Reads until the end and checks every byte against what pump_out(seed) wrote.
asio::awaitable<std::size_t> check_in(SecretStream& s, std::size_t total, std::uint32_t seed) {
  std::mt19937 sizes(seed);
  std::size_t expected_at = 0, got = 0;
  std::uint32_t block = 0;
  Bytes expect;
  Bytes buf(100'000);
  for (;;) {
    auto r = co_await s.read_some(buf);
    if (!r) throw std::runtime_error("read: " + r.error().message());
    if (*r == 0) break;
    for (std::size_t i = 0; i < *r; ++i) {
      if (expected_at == expect.size()) {
        const std::size_t n = std::min<std::size_t>(total - got, 1 + sizes() % (256 * 1024));
        expect = stream_test::pattern(n, seed * 1000003u + block++);
        expected_at = 0;
      }
      if (buf[i] != expect[expected_at++]) throw std::runtime_error("byte mismatch at " + std::to_string(got));
      ++got;
    }
  }
  co_return got;
}

// Both directions at once, each direction's writer and reader in tasks of their own, so the two
// halves of each stream are used from different strands at the same time.
asio::awaitable<void> both_ways(SecretStream& a, SecretStream& b, std::size_t total) {
  auto ex = co_await asio::this_coro::executor;
  auto wa = rt::spawn(ex, pump_out(a, total, 1));
  auto wb = rt::spawn(ex, pump_out(b, total, 2));
  auto ra = rt::spawn(ex, check_in(a, total, 2));
  auto rb = rt::spawn(ex, check_in(b, total, 1));
  auto done_a = co_await wa.join();
  auto done_b = co_await wb.join();
  EXPECT_TRUE(done_a);
  EXPECT_TRUE(done_b);
  auto got_a = co_await ra.join();
  auto got_b = co_await rb.join();
  CO_ASSERT_TRUE(got_a);
  CO_ASSERT_TRUE(got_b);
  EXPECT_EQ(*got_a, total);
  EXPECT_EQ(*got_b, total);
}

// Real sockets: the bytes travel through the kernel, which an auto-advancing clock would take for
// idleness, so these run on the steady clock.
class SecretStreamOverSockets : public SecretStreamTest {
 protected:
  SecretStreamOverSockets() : SecretStreamTest(false) {}
};

TEST_F(SecretStreamOverSockets, SixtyFourMebibytesEachWayOverTcpLoopback) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    asio::ip::tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
    auto a = must(co_await secret_stream::session::establish(secret_stream::make_transport(std::move(client)),
                                                           hs.initiator, true));
    auto b = must(co_await secret_stream::session::establish(secret_stream::make_transport(std::move(server)),
                                                           hs.responder, false));
    EXPECT_EQ(a.remote_public_key(), hs.initiator.remote_public_key);
    EXPECT_EQ(b.remote_public_key(), hs.responder.remote_public_key);
    co_await both_ways(a, b, 64u << 20);
  }());
}

TEST_F(SecretStreamOverSockets, SixtyFourMebibytesEachWayOverDriftStreams) {
  tw_test::DriftPair p = tw_test::make_pair(rt);
  const std::vector<driftsock::native::stream::SharedState> states{p.a->state(), p.b->state()};
  run([&]() -> asio::awaitable<void> {
    auto a = must(co_await secret_stream::session::establish(secret_stream::make_transport(std::move(*p.a)),
                                                           hs.initiator, true));
    auto b = must(co_await secret_stream::session::establish(secret_stream::make_transport(std::move(*p.b)),
                                                           hs.responder, false));
    // The Drift stream under it stays reachable for its own state.
    auto* drift = a.underlying<driftsock::native::async_stream::DriftAsyncStream>();
    CO_ASSERT_TRUE(drift != nullptr);
    EXPECT_EQ(drift->state(), states[0]);
    EXPECT_EQ(a.underlying<asio::ip::tcp::socket>(), nullptr);
    co_await both_ways(a, b, 64u << 20);
  }());
  EXPECT_TRUE(tw_test::settle(states));
}

// A flush waits until the peer has acknowledged everything written. Here the peer reads nothing,
// and more than its receive window is written, so no flush can complete: each one is cancelled
// somewhere in its wait (after 0, 1, 2, ... turns of the runtime, the last one deep in it). Each
// reports the cancellation, and the stream goes on: once the peer reads, every byte arrives and a
// flush completes.
TEST_F(SecretStreamOverSockets, CancelledFlushLeavesTheStreamWorking) {
  tw_test::DriftPair p = tw_test::make_pair(rt);
  const std::vector<driftsock::native::stream::SharedState> states{p.a->state(), p.b->state()};
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = must(co_await secret_stream::session::establish(secret_stream::make_transport(std::move(*p.a)),
                                                           hs.initiator, true));
    auto b = must(co_await secret_stream::session::establish(secret_stream::make_transport(std::move(*p.b)),
                                                           hs.responder, false));
    const Bytes data = stream_test::pattern((4u << 20) + (128u << 10), 9);
    for (std::size_t at = 0; at < data.size(); at += 64u << 10) {
      auto w = co_await a.write_all(std::span(data).subspan(at, std::min<std::size_t>(64u << 10, data.size() - at)));
      CO_ASSERT_TRUE(w);
    }
    auto turns = [](int n, std::chrono::milliseconds then) -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (then.count() > 0) co_await rt::sleep(then);
    };
    for (int k = 0; k <= 41; ++k) {
      auto [order, e_flush, flushed, e_turns] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(ex, a.flush(), asio::experimental::deferred),
              asio::co_spawn(ex, turns(k, k == 41 ? 20ms : 0ms), asio::experimental::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)e_turns;
      CO_ASSERT_EQ(order[0], 1u);
      // Cancelled before it began, the flush ends with Asio's own exception instead.
      if (e_flush) continue;
      CO_ASSERT_FALSE(flushed.has_value());
      EXPECT_TRUE(aborted(flushed.error())) << flushed.error().message();
    }
    auto reader = rt::spawn(ex, read_exactly(b, data.size()));
    auto flushed = co_await a.flush();
    EXPECT_TRUE(flushed.has_value());
    auto got = co_await reader.join();
    CO_ASSERT_TRUE(got);
    EXPECT_TRUE(*got == data);
  }());
  EXPECT_TRUE(tw_test::settle(states));
}

}  // namespace
