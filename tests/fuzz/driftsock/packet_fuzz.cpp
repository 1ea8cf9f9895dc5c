// Any datagram: the header reader, the SACK block and payload views stay inside the datagram,
// the acknowledgement builder copes with whatever the ranges name, and the receive loop's
// demultiplexer routes the datagram to exactly the place its first 20 bytes call for.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driftsock/native/header.hpp"
#include "driftsock/native/socket_recv.hpp"
#include "driftsock/native/stream/state.hpp"

using namespace driftsock::native;

namespace {

// The receive loop's surroundings with three kinds of destination: id 1 has a live inbox, id 2 is
// in the table but its receiver is gone, and other datagrams belong to the subscriber.
struct World {
  std::shared_ptr<StreamTable> table = std::make_shared<StreamTable>();
  SubscriberSlot sub;
  std::optional<PacketInbox> stream_rx;   // id 1, open
  std::optional<rt::Receiver<Datagram>> sub_rx;
  socket_recv::UnknownIdLog log;

  World() {
    auto [tx, rx] = rt::bounded_channel<PacketMsg>(4);
    table->map.emplace(1, tx);
    stream_rx.emplace(std::move(rx));
    auto [tx2, rx2] = rt::bounded_channel<PacketMsg>(4);
    table->map.emplace(2, tx2);  // id 2: its stream is gone
    { auto dead = std::move(rx2); }
    auto [dtx, drx] = rt::bounded_channel<Datagram>(4);
    sub.tx.emplace(std::move(dtx));
    sub_rx.emplace(std::move(drx));
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const PacketBuf& b, const std::uint8_t* data, std::size_t size) {
  // The size test comes first because memcmp must not be given a null pointer, which an empty
  // input may have.
  return b.size() == size && (size == 0 || std::memcmp(b.data(), data, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Shared by all inputs, so each run must take out what it dispatched; otherwise the four-place
  // channels would fill up and later checks would fail.
  static World w;
  std::span<const std::uint8_t> d(data, size);

  auto h = header::PacketHeader::parse(d);
  check(h.has_value() == header::is_transport_packet(d));
  std::span<const std::uint8_t> payload = header::payload(d);
  // A payload that is not empty starts after the 20 header bytes and runs to the very end of the
  // datagram.
  check(payload.empty() || (payload.data() >= data + 20 && payload.data() + payload.size() == data + size));
  if (h) {
    header::SackBlock block(d);
    // Each range takes 8 bytes, so three ranges need a datagram of at least 20 + 24 = 44 bytes.
    check(20 + block.size() * 8 <= size);
    stream::StreamState s;
    s.recv_next = h->ack;
    for (std::size_t i = 0; i < block.size() && i < 16; ++i) {
      header::SackRange r = block[i];
      // hold at most 64 numbers of each range
      for (std::uint32_t n = r.start, k = 0; n != r.end && k < 64; ++n, ++k) {
        // Keeps only numbers ahead of recv_next, by at most 1 << 20: with recv_next 100, number
        // 100 is skipped and 101 is held.
        if (stream::seq_diff(n, s.recv_next) <= 0 || stream::seq_diff(n, s.recv_next) > (1 << 20)) continue;
        stream::HeldPacket p;
        p.arrival = ++s.arrival_counter;
        // Ranges may overlap; a number already held keeps its first packet.
        s.reorder_buffer.try_emplace(n, std::move(p));
      }
    }
    PacketBuf ack = header::build_ack(s);
    header::SackBlock out(ack.bytes());
    check(out.size() <= 50);
    // Strictly after the previous end, so touching ranges must have been merged into one: 5 to 8
    // and 8 to 10 would fail.
    for (std::size_t i = 1; i < out.size(); ++i) check(stream::seq_after(out[i].start, out[i - 1].end));
  }

  const bool for_stream = h && h->stream_id == 1;
  const bool dropped = h && h->stream_id == 2;
  socket_recv::dispatch(PacketBuf::copy_of(d), SocketAddr::v4(127, 0, 0, 1, 9), *w.table, w.sub, w.log,
                        socket_recv::Clock::now(), false);
  auto to_stream = w.stream_rx->try_recv();
  auto to_sub = w.sub_rx->try_recv();
  check(to_stream.has_value() == for_stream);
  // The subscriber gets everything else, including datagrams that do not parse as a packet; those
  // for id 2 must reach neither inbox.
  check(to_sub.has_value() == (!for_stream && !dropped));
  if (to_stream) check(same(to_stream->bytes, data, size));
  if (to_sub) check(same(to_sub->bytes, data, size));
  return 0;
}
