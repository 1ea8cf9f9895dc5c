#include "driftsock/native/socket_recv.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

using namespace driftsock::native::socket_recv;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RecvLoop, ErrorClasses) {
  struct Case {
    int err;
    ErrorClass cls;
  };
  const Case cases[] = {{ECONNREFUSED, ErrorClass::Echo}, {ECONNRESET, ErrorClass::Echo},
                        {EHOSTUNREACH, ErrorClass::Echo}, {ENETUNREACH, ErrorClass::Echo},
                        {ECONNABORTED, ErrorClass::Echo}, {EINTR, ErrorClass::Retry},
                        {ENOBUFS, ErrorClass::Shortage},  {ENOMEM, ErrorClass::Shortage},
                        {EBADF, ErrorClass::Fatal},       {ENOTSOCK, ErrorClass::Fatal},
                        {EINVAL, ErrorClass::Fatal}};
  for (const Case& c : cases) EXPECT_EQ(classify(c.err), c.cls) << c.err;
}

TEST(RecvLoop, LongRunsOfEchoesPause) {
  EchoCounter echoes;
  int notes = 0, pauses = 0;
  for (int i = 1; i <= 300; ++i) {
    auto step = echoes.on_echo();
    EXPECT_EQ(step.skipped, std::uint32_t(i));
    notes += step.note;
    pauses += step.pause;
    EXPECT_EQ(step.note, i == 256);
    EXPECT_EQ(step.pause, i >= 256);
  }
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(pauses, 45);
  echoes.reset();  // a datagram arrived
  EXPECT_FALSE(echoes.on_echo().pause);
}

// A shortage of kernel memory makes the loop pause before each new try, longer while it lasts.
TEST(RecvLoop, ShortagesBackOffUntilADatagramArrives) {
  ShortageBackoff backoff;
  std::vector<long> pauses;
  for (int i = 0; i < 9; ++i) pauses.push_back(backoff.on_shortage().count());
  EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 64, 64}));
  backoff.reset();  // a datagram arrived
  EXPECT_EQ(backoff.on_shortage(), milliseconds(1));
  EXPECT_EQ(backoff.on_shortage(), milliseconds(2));
}

TEST(RecvLoop, UnknownIdLineOncePerSecondPerId) {
  UnknownIdLog log;
  const auto t0 = Clock::time_point(seconds(100000));
  int lines = 0;
  // A burst for one id over 3.5 s, one packet every 10 ms.
  for (int ms = 0; ms <= 3500; ms += 10) lines += log.allow(7, t0 + milliseconds(ms));
  EXPECT_EQ(lines, 4);  // at 0, 1000, 2000 and 3000 ms
  EXPECT_TRUE(log.allow(8, t0 + milliseconds(3500)));  // another id is independent
  EXPECT_FALSE(log.allow(7, t0 - seconds(1)));          // an instant in the future writes nothing
}

TEST(RecvLoop, UnknownIdMapStaysBounded) {
  struct Case {
    int old_entries;  // stored 10 s + 1 ms before
    int edge_entries; // stored exactly 10 s before
    std::size_t size_after;
  };
  // 1024 entries in all; one new id arrives.
  const Case cases[] = {{24, 1000, 1001},  // the old ones go, the new one is stored
                        {0, 1024, 1}};     // nothing old enough: the map is emptied
  for (const Case& c : cases) {
    UnknownIdLog log;
    const auto now = Clock::time_point(seconds(100000));
    std::uint32_t id = 0;
    for (int i = 0; i < c.old_entries; ++i) log.allow(id++, now - seconds(10) - milliseconds(1));
    for (int i = 0; i < c.edge_entries; ++i) log.allow(id++, now - seconds(10));
    ASSERT_EQ(log.size(), 1024u);
    EXPECT_TRUE(log.allow(999999, now));
    EXPECT_EQ(log.size(), c.size_after);
  }
}

}  // namespace

namespace {

using namespace driftsock::native;

std::vector<std::uint8_t> transport_packet(std::uint32_t id) {
  std::vector<std::uint8_t> d(24, 0);
  d[0] = 0xFF;
  d[1] = 0x01;
  d[4] = static_cast<std::uint8_t>(id);
  return d;
}

TEST(Dispatch, InstantOnlyWithDiagnosticsAndFullChannelsDrop) {
  StreamTable table;
  SubscriberSlot sub;
  UnknownIdLog log;
  auto [tx, rx] = rt::bounded_channel<PacketMsg>(2);
  table.map.emplace(3, tx);
  auto [dtx, drx] = rt::bounded_channel<Datagram>(4);
  sub.tx.emplace(dtx);
  const auto now = Clock::now();
  const SocketAddr from = SocketAddr::v4(127, 0, 0, 1, 7);
  auto d = transport_packet(3);
  dispatch(PacketBuf::copy_of(d), from, table, sub, log, now, true);
  dispatch(PacketBuf::copy_of(d), from, table, sub, log, now, false);
  dispatch(PacketBuf::copy_of(d), from, table, sub, log, now, false);  // channel full: dropped
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->received, now);
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->received);
  EXPECT_FALSE(rx.try_recv());
  EXPECT_FALSE(drx.try_recv());  // a full stream channel never spills to the subscriber
}

// A subscriber that does not read holds at most the byte bound, however large the datagrams;
// what it drops makes room again.
TEST(Dispatch, SubscriberQueueIsBoundedByBytes) {
  StreamTable table;
  SubscriberSlot sub;
  UnknownIdLog log;
  auto [dtx, drx] = rt::bounded_channel<Datagram>(kDatagramChannelCapacity);
  sub.tx.emplace(dtx);
  const SocketAddr from = SocketAddr::v4(127, 0, 0, 1, 7);
  const std::vector<std::uint8_t> big(60000, 0x42);
  for (int i = 0; i < 1000; ++i) dispatch(PacketBuf::copy_of(big), from, table, sub, log, Clock::now(), false);
  std::size_t held = 0, count = 0;
  std::vector<Datagram> taken;
  while (auto d = drx.try_recv()) {
    held += d->bytes.capacity();
    ++count;
    taken.push_back(std::move(*d));
  }
  EXPECT_LE(held, kDatagramQueueBytes);
  EXPECT_EQ(count, kDatagramQueueBytes / 60000);
  // Taken but still held by the subscriber: still counted. Dropped: room again.
  dispatch(PacketBuf::copy_of(big), from, table, sub, log, Clock::now(), false);
  EXPECT_FALSE(drx.try_recv());
  taken.clear();
  dispatch(PacketBuf::copy_of(big), from, table, sub, log, Clock::now(), false);
  EXPECT_TRUE(drx.try_recv());
}

}  // namespace
