/*
 * Tests the wire format and the control packets built from a stream's state. The first half writes
 * headers and reads them back: recognition, byte layout, and where payload and SACK ranges begin
 * and end. The second half fills a StreamState by hand, calls build_ack and its siblings, and
 * parses the result, so it relies on the parsing checked before it. Building an ACK also records
 * the window it offers in advertised_window, which the last test reads instead of the packet.
 */
#include "driftsock/native/header.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "driftsock/native/stream/recv_window.hpp"
#include "driftsock/native/stream/state.hpp"

namespace {

using namespace driftsock::native;
using header::PacketHeader;
using header::SackRange;
using stream::StreamState;

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(Header, RecognitionLooksAtLengthMagicAndVersionOnly) {
  struct Case {
    std::size_t len;
    std::uint8_t b0, b1, flags;
    bool transport;
  };
  // 19 bytes is one short of a header. Unknown flag bits do not matter, so flags of 0xFF still
  // pass, while another first byte or version is refused.
  const Case cases[] = {
      {19, 0xFF, 1, 0, false},  {20, 0xFF, 1, 0, true},    {20, 0xFF, 1, 0xFF, true}, {20, 0xFF, 2, 0, false},
      {20, 0xFE, 1, 0, false},  {0, 0, 0, 0, false},       {1500, 0xFF, 1, 0x3F, true},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> d(c.len, 0);
    if (c.len > 0) d[0] = c.b0;
    if (c.len > 1) d[1] = c.b1;
    if (c.len > 2) d[2] = c.flags;
    EXPECT_EQ(header::is_transport_packet(d), c.transport) << c.len << " " << int(c.b0) << " " << int(c.b1);
    EXPECT_EQ(PacketHeader::parse(d).has_value(), c.transport);
  }
}

TEST(Header, LayoutIsLittleEndianAtFixedOffsets) {
  // Each field has distinct bytes, so swapped fields or a wrong byte order would show up in the
  // comparison.
  PacketHeader h{0x04, 16, 0x11223344, 0x00400000, 0xA1B2C3D4, 0x01020304};
  std::uint8_t out[20];
  h.write(out);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 20),
            bytes({0xFF, 0x01, 0x04, 0x10, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x40, 0x00, 0xD4, 0xC3, 0xB2, 0xA1,
                   0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(PacketHeader::parse(out), h);
}

TEST(Header, PayloadStartsAfterDataOffset) {
  struct Case {
    std::uint8_t data_offset;
    std::size_t after_header;
    std::size_t payload;
  };
  // data_offset counts from the end of the 20-byte header: 12 of 30 bytes are skipped and 18
  // remain. An offset past the end of the packet gives an empty payload rather than a read out of
  // bounds.
  const Case cases[] = {{0, 30, 30}, {12, 30, 18}, {30, 30, 0}, {40, 30, 0}, {0, 0, 0}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> d(20 + c.after_header, 0);
    PacketHeader{header::DATA, c.data_offset, 1, 0, 0, 0}.write(d.data());
    EXPECT_EQ(header::payload(d).size(), c.payload) << int(c.data_offset);
  }
}

TEST(Header, SackBlockHonoursDataOffsetAndWholeRanges) {
  struct Case {
    std::uint8_t data_offset;
    std::size_t after_header;
    std::size_t ranges;
  };
  // A range takes 8 bytes. An offset of 16 limits the block to 2 ranges; 0 lets it run to the end
  // of the packet, where 43 bytes hold 5 ranges and 3 bytes are ignored. An offset of 200 is cut
  // to the 24 bytes present, which gives 3.
  const Case cases[] = {{16, 40, 2}, {0, 40, 5}, {0, 43, 5}, {7, 40, 0}, {0, 7, 0}, {200, 24, 3}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> d(20 + c.after_header, 0);
    PacketHeader{header::SACK, c.data_offset, 1, 0, 0, 0}.write(d.data());
    // Range number n starts at byte 8n and is filled with (8n, 8n + 1), so block[1] must read {8,
    // 9}.
    for (std::size_t i = 0; i + 8 <= c.after_header; i += 8) {
      header::store_le32(&d[20 + i], static_cast<std::uint32_t>(i));
      header::store_le32(&d[24 + i], static_cast<std::uint32_t>(i + 1));
    }
    header::SackBlock block(d);
    ASSERT_EQ(block.size(), c.ranges) << int(c.data_offset) << " " << c.after_header;
    if (c.ranges > 1) {
      EXPECT_EQ(block[1], (SackRange{8, 9}));
    }
  }
}

// A reorder buffer holding the given sequence numbers, stored in the given order.
void hold(StreamState& s, std::initializer_list<std::uint32_t> seqs) {
  for (std::uint32_t seq : seqs) {
    stream::HeldPacket p;
    // The order of storing is kept apart from the sequence number, because build_ack goes by it
    // when there are too many ranges to send.
    p.arrival = ++s.arrival_counter;
    s.reorder_buffer.try_emplace(seq, std::move(p));
  }
}

std::vector<SackRange> ranges_of(const PacketBuf& pkt) {
  std::vector<SackRange> out;
  header::SackBlock block(pkt.bytes());
  for (std::size_t i = 0; i < block.size(); ++i) out.push_back(block[i]);
  return out;
}

TEST(Ack, EmptyReorderBufferGivesPlainAck) {
  StreamState s;
  s.remote_id = 77;
  s.recv_next = 9;
  s.next_seq = 4;
  PacketBuf ack = header::build_ack(s);
  // Just the header: with nothing held there is no SACK block, and both flags and data_offset stay
  // 0.
  ASSERT_EQ(ack.size(), 20u);
  auto h = PacketHeader::parse(ack.bytes());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, 0);
  EXPECT_EQ(h->data_offset, 0);
  EXPECT_EQ(h->stream_id, 77u);
  EXPECT_EQ(h->seq, 4u);
  EXPECT_EQ(h->ack, 9u);
  EXPECT_EQ(h->window, 4194304u);
  EXPECT_EQ(s.advertised_window, 4194304u);
}

TEST(Ack, HeldNumbersBecomeAscendingRanges) {
  StreamState s;
  // The end of a range is exclusive: 5, 6 and 7 merge into {5, 8} and 9 becomes {9, 10}. Two
  // ranges make 20 + 2 * 8 = 36 bytes.
  hold(s, {9, 5, 7, 6});
  PacketBuf ack = header::build_ack(s);
  EXPECT_EQ(ack.size(), 36u);
  EXPECT_EQ(PacketHeader::parse(ack.bytes())->flags, header::SACK);
  EXPECT_EQ(ranges_of(ack), (std::vector<SackRange>{{5, 8}, {9, 10}}));
}

TEST(Ack, RangesAcrossTheWrapStayInSequenceOrder) {
  StreamState s;
  // Order is by distance from recv_next: 0xFFFFFFFE lies 14 ahead, 0 lies 16 ahead and 2 lies 18
  // ahead. Sorting by plain value would put 0 first and split the run that crosses the wrap, whose
  // exclusive end is 1.
  s.recv_next = 0xFFFFFFF0u;
  hold(s, {2, 0xFFFFFFFEu, 0xFFFFFFFFu, 0, 5});
  EXPECT_EQ(ranges_of(header::build_ack(s)), (std::vector<SackRange>{{0xFFFFFFFEu, 1}, {2, 3}, {5, 6}}));
}

TEST(Ack, MoreThanFiftyRangesKeepTheMostRecentlyStored) {
  StreamState s;
  // 60 single-packet ranges (even numbers), stored in ascending order: the last 50 are 20..118.
  for (std::uint32_t i = 0; i < 60; ++i) hold(s, {i * 2});
  PacketBuf ack = header::build_ack(s);
  // 20 + 50 * 8 = 420 bytes. The ten ranges stored first, 0 to 18, are left out, and the rest are
  // still listed in sequence order.
  EXPECT_EQ(ack.size(), 420u);
  auto r = ranges_of(ack);
  ASSERT_EQ(r.size(), 50u);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(r[i], (SackRange{20 + 2 * std::uint32_t(i), 21 + 2 * std::uint32_t(i)}));
}

TEST(Ack, ControlPacketsCarryQueueFrontAsSeq) {
  StreamState s;
  // With an empty queue seq would be next_seq, as in the plain ACK above; a waiting packet takes
  // precedence, so 42 is expected and not 50.
  s.next_seq = 50;
  stream::QueuedPacket q;
  q.seq = 42;
  s.send_queue.push_back(std::move(q));
  EXPECT_EQ(PacketHeader::parse(header::build_ack(s).bytes())->seq, 42u);
  auto probe = PacketHeader::parse(header::build_window_probe(s).bytes());
  EXPECT_EQ(probe->flags, header::WINDOW_PROBE);
  EXPECT_EQ(probe->seq, 42u);
  auto msg = PacketHeader::parse(header::build_message(s).bytes());
  EXPECT_EQ(msg->flags, header::MESSAGE);
  EXPECT_EQ(msg->seq, 42u);
}

TEST(Ack, WindowNeverFallsBelowTheBudgetFloorUnlessTheWindowIsSmaller) {
  struct Case {
    std::uint64_t limit, used;
    std::uint64_t unread;
    std::uint32_t recv_window;
    std::uint32_t window;
  };
  // The floor is 65536 less the unread bytes, and never below zero: 1000 unread leave 64536, 70000
  // leave 0. The larger of floor and budget share is then capped by recv_window less unread, as in
  // 40000 - 10000 = 30000.
  const Case cases[] = {
      {1 << 20, 1 << 20, 0, 4194304, 65536},       // exhausted budget: the 64 KiB floor
      {1 << 20, 1 << 20, 70000, 4194304, 0},       // floor already used up
      {1 << 20, 1 << 20, 0, 65536, 65536},
      {1 << 20, 1 << 20, 10000, 40000, 30000},     // the stream's own window is smaller
      {1 << 20, 0, 0, 4194304, 1 << 20},           // sole holder gets all that is free
      {100000, 90000, 1000, 4194304, 64536},       // share 10000 < floor 64536
  };
  for (const Case& c : cases) {
    StreamState s;
    s.recv_budget = std::make_shared<stream::ReceiveBudget>(c.limit);
    // This is the total in use, with the stream's own unread bytes already counted in it;
    // budget_charge below only says how much of it belongs to this stream.
    s.recv_budget->add_used(c.used);
    s.unread_bytes = c.unread;
    s.budget_charge = c.unread;
    if (c.unread) s.recv_budget->add_holder();
    s.recv_window = c.recv_window;
    header::build_ack(s);
    EXPECT_EQ(s.advertised_window, c.window) << c.used << " " << c.unread << " " << c.recv_window;
  }
}

}  // namespace
