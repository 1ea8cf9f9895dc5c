// Framing, stream ids and timers of the secret stream, without I/O.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "meshquill-dht/secret_stream/frame.hpp"
#include "meshquill-dht/secret_stream/timers.hpp"
#include "unit/meshquill-dht/hex_util.hpp"
#include "unit/meshquill-dht-stream/stream_support.hpp"

namespace {

using namespace meshquill_dht::secret_stream;
using meshquill_dht::test::unhex;
using meshquill_dht::test::unhex_array;
using namespace std::chrono_literals;

TEST(SecretStreamIds, NamespacesAndIdsMatchIndependentBlake2b) {
  // Values computed with Python's hashlib.blake2b from the namespace base.
  EXPECT_EQ(frame::namespaces().initiator,
            unhex_array<32>("a931a0155b5c09e6d28628236af83c4b8a6af9af60986edeede9dc5d63192bf7"));
  EXPECT_EQ(frame::namespaces().responder,
            unhex_array<32>("742c9d833d430af4c48a8705e91631eecf295442bbca18996e597097723b1061"));
  std::array<std::uint8_t, 64> hash;
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(frame::stream_id(hash, true),
            unhex_array<32>("6a6344079ec552b1b651071f41f6731d07896fe7381cf27ed929c44d972bfcf9"));
  EXPECT_EQ(frame::stream_id(hash, false),
            unhex_array<32>("4858b029dfec176e417def1e8004aab76bceffa36b0d3ceacd656175608e2372"));
}

TEST(SecretStreamIds, EachSideExpectsTheOthersIdAndHashesSeparateStreams) {
  auto hs = stream_test::noise_handshake();
  ASSERT_EQ(hs.initiator.handshake_hash, hs.responder.handshake_hash);
  const auto& h = hs.initiator.handshake_hash;
  // What the initiator sends is what the responder expects, and the other way round.
  EXPECT_EQ(frame::stream_id(h, true), frame::stream_id(hs.responder.handshake_hash, true));
  EXPECT_NE(frame::stream_id(h, true), frame::stream_id(h, false));
  auto other = stream_test::noise_handshake();
  EXPECT_NE(frame::stream_id(h, true), frame::stream_id(other.initiator.handshake_hash, true));
}

TEST(SecretStreamFrame, LimitsAndLengthBytes) {
  EXPECT_EQ(frame::MAX_PLAINTEXT, 16'777'198u);
  EXPECT_EQ(frame::MAX_PLAINTEXT + meshquill_dht::secretstream::ABYTES, frame::MAX_FRAME_BODY);
  std::uint8_t b[3];
  frame::put_length(b, 56);
  EXPECT_EQ(b[0], 0x38);
  EXPECT_EQ(b[1], 0x00);
  EXPECT_EQ(b[2], 0x00);
  frame::put_length(b, frame::MAX_FRAME_BODY);
  EXPECT_EQ(frame::get_length(b), frame::MAX_FRAME_BODY);
  frame::put_length(b, 0x123456);
  EXPECT_EQ(b[0], 0x56);
  EXPECT_EQ(b[2], 0x12);
}

// Feeds `wire` to a reader in pieces of the given size and collects the frames.
std::vector<std::vector<std::uint8_t>> collect(frame::FrameReader& reader, std::span<const std::uint8_t> wire,
                                               std::size_t piece) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t at = 0;
  for (;;) {
    while (auto f = reader.next_frame()) frames.emplace_back(f->begin(), f->end());
    if (at == wire.size()) break;
    auto room = reader.prepare();
    EXPECT_FALSE(room.empty());
    const std::size_t n = std::min({room.size(), piece, wire.size() - at});
    std::memcpy(room.data(), wire.data() + at, n);
    reader.commit(n);
    at += n;
  }
  return frames;
}

TEST(SecretStreamFrame, ReaderReassemblesFramesFromAnySplit) {
  std::vector<std::vector<std::uint8_t>> bodies = {{}, stream_test::pattern(1, 1), stream_test::pattern(56, 2),
                                                   stream_test::pattern(70'000, 3), stream_test::pattern(17, 4),
                                                   stream_test::pattern(300'000, 5)};
  std::vector<std::uint8_t> wire;
  for (const auto& b : bodies) {
    auto f = stream_test::frame_of(b);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}, std::size_t{65536},
                            wire.size()}) {
    frame::FrameReader reader(64);
    auto frames = collect(reader, wire, piece);
    EXPECT_EQ(frames, bodies) << "piece " << piece;
    EXPECT_EQ(reader.partial_bytes(), 0u);
  }
}

TEST(SecretStreamFrame, ReaderGrowsOnlyWithArrivingBytes) {
  frame::FrameReader reader;
  // A peer announces the largest frame and sends only a few bytes of it.
  std::uint8_t head[10] = {0xFF, 0xFF, 0xFF};
  auto room = reader.prepare();
  std::memcpy(room.data(), head, sizeof head);
  reader.commit(sizeof head);
  EXPECT_FALSE(reader.next_frame());
  EXPECT_EQ(reader.pending_length(), frame::MAX_FRAME_BODY);
  reader.prepare();
  EXPECT_LE(reader.capacity(), 64u * 1024);
  EXPECT_EQ(reader.partial_bytes(), sizeof head);
}

TEST(SecretStreamFrame, EncryptedFrameDecryptsWithTheMatchingPull) {
  meshquill_dht::secretstream::Key key{};
  meshquill_dht::secretstream::Header header{};
  key[0] = 7;
  header[5] = 9;
  auto push = meshquill_dht::secretstream::Push::with_header(key, header);
  meshquill_dht::secretstream::Pull pull(key, header);
  frame::Buffer out;
  auto text = stream_test::pattern(1000, 6);
  frame::append_encrypted_frame(out, push, text);
  frame::append_encrypted_frame(out, push, {});
  ASSERT_EQ(out.size(), 3 + 1017 + frame::KEEPALIVE_FRAME_BYTES);
  EXPECT_EQ(frame::get_length(out.data()), 1017u);
  auto m = pull.pull(std::span<const std::uint8_t>(out.data() + 3, 1017));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->plaintext, text);
  auto k = pull.pull(std::span<const std::uint8_t>(out.data() + 1023, 17));
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->plaintext.empty());
}

TEST(SecretStreamTimers, KeepaliveFollowsWriteSilence) {
  const auto t0 = SecretStreamTimers::time_point{} + 100s;
  SecretStreamTimers timers(t0);
  EXPECT_EQ(timers.interval(SecretStreamTimers::Slot::Keepalive), 5s);
  EXPECT_EQ(timers.poll(t0 + 4999ms), SecretStreamTimers::Poll::Nothing);
  EXPECT_EQ(timers.next_deadline(), t0 + 5s);
  // A write moves the deadline.
  timers.on_write(t0 + 3s);
  EXPECT_EQ(timers.poll(t0 + 5s), SecretStreamTimers::Poll::Nothing);
  EXPECT_EQ(timers.poll(t0 + 8s), SecretStreamTimers::Poll::SendKeepalive);
  // Due once, then re-armed one interval later.
  EXPECT_EQ(timers.poll(t0 + 8s), SecretStreamTimers::Poll::Nothing);
  EXPECT_EQ(timers.next_deadline(), t0 + 13s);
  // A late poll sends one keepalive, not one per missed interval.
  EXPECT_EQ(timers.poll(t0 + 60s), SecretStreamTimers::Poll::SendKeepalive);
  EXPECT_EQ(timers.poll(t0 + 60s), SecretStreamTimers::Poll::Nothing);
  timers.set_timer(SecretStreamTimers::Slot::Keepalive, 0s, t0);
  EXPECT_EQ(timers.poll(t0 + 1000s), SecretStreamTimers::Poll::Nothing);
  EXPECT_FALSE(timers.next_deadline());
}

TEST(SecretStreamTimers, IdleTimeOutFollowsReceiveSilenceAndComesFirst) {
  const auto t0 = SecretStreamTimers::time_point{} + 100s;
  SecretStreamTimers timers(t0, 1s);
  timers.set_timer(SecretStreamTimers::Slot::Idle, 3s, t0);
  EXPECT_EQ(timers.next_deadline(), t0 + 1s);
  // Keepalives go out while nothing arrives; receiving moves the idle deadline.
  EXPECT_EQ(timers.poll(t0 + 1s), SecretStreamTimers::Poll::SendKeepalive);
  timers.on_receive(t0 + 2s);
  EXPECT_EQ(timers.poll(t0 + 4500ms), SecretStreamTimers::Poll::SendKeepalive);
  EXPECT_FALSE(timers.timed_out(t0 + 4999ms));
  // Sending does not keep the idle time-out away; once it has passed it wins over a keepalive.
  timers.on_write(t0 + 4s);
  EXPECT_EQ(timers.poll(t0 + 5s), SecretStreamTimers::Poll::TimedOut);
  EXPECT_EQ(timers.poll(t0 + 6s), SecretStreamTimers::Poll::TimedOut);
  timers.set_timer(SecretStreamTimers::Slot::Idle, 0s, t0 + 6s);
  EXPECT_NE(timers.poll(t0 + 6s), SecretStreamTimers::Poll::TimedOut);
}

// Bytes of an incomplete frame move the idle deadline only as they add up to the floor since it
// last moved; a whole frame moves it at once.
TEST(SecretStreamTimers, PartialFramesCountOnlyAboveTheFloor) {
  constexpr std::size_t kFloor = SecretStreamTimers::MIN_PARTIAL_PROGRESS;
  const auto t0 = SecretStreamTimers::time_point{} + 100s;
  SecretStreamTimers timers(t0, 0s);
  timers.set_timer(SecretStreamTimers::Slot::Idle, 3s, t0);
  for (int s = 1; s <= 2; ++s) timers.on_partial(t0 + std::chrono::seconds(s), 1);
  EXPECT_TRUE(timers.timed_out(t0 + 3s));  // a trickle is no activity
  timers.on_partial(t0 + 2500ms, kFloor - 2);
  EXPECT_EQ(timers.next_deadline(), t0 + 5500ms);  // the floor reached, counting the trickle
  timers.on_partial(t0 + 4s, kFloor - 1);
  EXPECT_EQ(timers.next_deadline(), t0 + 5500ms);  // the count started again when it moved
  timers.on_receive(t0 + 5s);
  EXPECT_EQ(timers.next_deadline(), t0 + 8s);
  timers.on_partial(t0 + 6s, 1);
  EXPECT_EQ(timers.next_deadline(), t0 + 8s);  // ... and again after a whole frame
}

}  // namespace
