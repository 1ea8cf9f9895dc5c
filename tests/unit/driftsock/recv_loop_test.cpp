#include "driftsock/native/socket_recv.hpp"

#include <gtest/gtest.h>

#include <cerrno>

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
                        {ENOBUFS, ErrorClass::Retry},     {ENOMEM, ErrorClass::Retry},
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
