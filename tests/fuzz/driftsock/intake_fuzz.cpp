// A hostile peer's packet sequence against a connected stream with data in flight: every packet
// goes through the intake (acknowledgements, SACK ranges, windows, data, END and DESTROY), from
// the peer or from another address, with send steps and time passing in between. The stream's
// books must stay consistent and its held memory bounded.
//
// Input: records of [control byte, length byte, length bytes of datagram]. Control bit 0: from
// another address; bit 1: queue two more packets and run the send step first; bits 2-7: the
// milliseconds that pass; bit 7 also: the reader takes what was delivered. The datagram's magic, version and stream id are forced to the stream's.
#include <cstdint>
#include <cstdlib>

#include "driftsock/native/stream/recv_window.hpp"
#include "unit/driftsock-stream/stream_fixture.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ds = driftsock::native;
  tw_test::StreamFixture f;
  f.queue(4);
  f.step();
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t control = data[at];
    const std::size_t len = data[at + 1];
    at += 2;
    const std::size_t n = std::min(len, size - at);
    ds::PacketBuf d(std::max<std::size_t>(n, ds::header::kHeaderLen));
    std::memcpy(d.data(), data + at, n);
    at += n;
    d[0] = ds::header::kMagic;
    d[1] = ds::header::kVersion;
    d[4] = 7;
    d[5] = d[6] = d[7] = 0;
    f.now += std::chrono::milliseconds(control >> 2);
    if (control & 2) {
      f.queue(2);
      f.step();
    }
    const auto r = f.feed(std::move(d), (control & 1) ? std::optional(f.stranger) : std::nullopt);
    const ds::stream::StreamState& s = f.st();
    check(s.reorder_buffer.size() <= ds::stream::intake::reorder_limit(s));
    check(s.unread_held <= 2 * std::uint64_t{std::max(s.recv_window_cap, s.recv_window)} +
                               ds::stream::intake::kInOrderSlack + ds::PacketBuf::kBlockSize);
    check(s.sent_map.size() <= 4 + 2 * size);
    // A reader that keeps up now and then: bit 7 of the control byte.
    if (control & 0x80) {
      while (auto item = f.delivered.try_recv()) {
        ds::stream::recv_window::on_taken(f.st(), item->held());
        (void)ds::stream::recv_window::on_read(f.st(), item->size(), f.now);
      }
    }
    if (r.next == ds::stream::intake::IntakeResult::Next::End) break;
  }
  return 0;
}
