#include "driftsock/native/stream/outgoing.hpp"

#include "diag/diag.hpp"

namespace driftsock::native::stream::outgoing {

void queue_for_send(StreamState& s, std::span<Outgoing> batch, const SocketAddr& dest, bool kick) {
  for (Outgoing& o : batch) {
    s.queued_bytes += o.datagram.size();
    s.send_queue.push_back(QueuedPacket{std::move(o.datagram), dest, o.seq});
  }
  DIAG_TRACE("driftsock::native::stream::outgoing", "queue_for_send: packets staged", diag::f("count", batch.size()),
             diag::f("queue_len", s.send_queue.size()));
  // A processor that has ended leaves a closed channel behind; the kick is then lost on purpose.
  if (kick && s.command_sender) s.command_sender->send(StreamCommand::Kick);
}

void readdress_queued(Ring<QueuedPacket>& queue, const SocketAddr& from, const SocketAddr& to) {
  queue.for_each([&](QueuedPacket& p) {
    if (p.dest == from) p.dest = to;
  });
}

}  // namespace driftsock::native::stream::outgoing
