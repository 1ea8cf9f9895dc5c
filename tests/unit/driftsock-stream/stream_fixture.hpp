#pragma once
// A stream state without sockets or tasks, for the send step and the packet intake under a fake
// clock: connected to a peer at 127.0.0.1:4000 (remote id 9), with its delivered-data channel.

#include <cstring>
#include <string>
#include <vector>

#include "driftsock/native/header.hpp"
#include "driftsock/native/stream/intake.hpp"
#include "driftsock/native/stream/send_step.hpp"
#include "driftsock/native/stream/state.hpp"
#include "support/intake_end.hpp"

namespace tw_test {

namespace ds = driftsock::native;
namespace hdr = driftsock::native::header;
using ds::stream::Instant;

inline ds::PacketBuf packet(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::string_view payload = {},
                            std::uint32_t window = 0x400000, std::uint32_t stream_id = 7) {
  ds::PacketBuf b(hdr::kHeaderLen + payload.size());
  hdr::PacketHeader h;
  h.flags = flags;
  h.stream_id = stream_id;
  h.window = window;
  h.seq = seq;
  h.ack = ack;
  h.write(b.data());
  if (!payload.empty()) std::memcpy(b.data() + hdr::kHeaderLen, payload.data(), payload.size());
  return b;
}

inline const ds::SocketAddr kFixturePeer = ds::SocketAddr::v4(127, 0, 0, 1, 4000);
inline const Instant kFixtureNow = Instant{} + std::chrono::hours(1);

struct StreamFixture : IntakeEnd {
  StreamFixture() : IntakeEnd(7, 9, kFixturePeer, kFixtureNow) {}

  // Writes `n` DATA packets of `len` payload bytes into the send queue, addressed to `dest`.
  void queue(int n, std::size_t len = 100, std::optional<ds::SocketAddr> dest = std::nullopt) {
    ds::stream::StreamState& s = st();
    for (int i = 0; i < n; ++i) {
      ds::PacketBuf d = packet(hdr::DATA, s.next_seq, s.recv_next, std::string(len, 'x'), hdr::kPlaceholderWindow, 9);
      s.queued_bytes += d.size();
      s.send_queue.push_back(ds::stream::QueuedPacket{std::move(d), dest.value_or(peer), s.next_seq++});
    }
  }

  ds::stream::send_step::SendStepOutput& step() {
    out.clear();
    ds::stream::send_step::run_locked(st(), now, out);
    return out;
  }

  ds::stream::intake::IntakeResult feed(ds::PacketBuf bytes, std::optional<ds::SocketAddr> from = std::nullopt) {
    ds::PacketMsg m{std::move(bytes), std::nullopt, from.value_or(peer)};
    ds::stream::intake::IntakeResult r = ds::stream::intake::on_packet(ctx, m, now);
    // A batch of one: the application is served as soon as no further packet waits.
    ds::stream::intake::hand_over(ctx, now);
    return r;
  }

  // What the reader would get now: payloads as text, "<END>" for an end marker.
  std::vector<std::string> reads() {
    std::vector<std::string> r;
    while (auto d = delivered.try_recv()) {
      if (d->end) {
        r.push_back("<END>");
      } else {
        r.emplace_back(reinterpret_cast<const char*>(d->buf.data() + d->offset), d->size());
      }
    }
    return r;
  }

  ds::SocketAddr peer = kFixturePeer;
  ds::SocketAddr stranger = ds::SocketAddr::v4(127, 0, 0, 1, 4001);
  Instant now = kFixtureNow;
  ds::stream::send_step::SendStepOutput out;
};

}  // namespace tw_test
