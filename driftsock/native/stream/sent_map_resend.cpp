/*
 * Yields one due packet per call, resuming after the last one returned, and takes each out of the
 * send-order index so that mark_lost does not count it again.
 */
#include "driftsock/native/stream/sent_map_resend.hpp"

#include "driftsock/native/stream/sent_map_rack.hpp"

namespace driftsock::native::stream::sent_map_resend {

std::optional<std::uint32_t> NextDeadline::next() {
  StreamState& s = *s_;
  auto it = last_ ? s.sent_map.upper_bound(*last_) : s.sent_map.begin();
  for (; it != s.sent_map.end(); ++it) {
    SentPacket& p = it.value();
    if (p.sacked || p.lost) continue;
    const std::uint32_t seq = it.seq();
    if ((forced_ && seq == *forced_) || p.send_time + threshold_ < now_) {
      p.lost = true;
      sent_map_rack::unindex(s, p.send_time, seq);
      last_ = seq;
      return seq;
    }
  }
  // Later calls then look only at packets numbered above this point.
  if (auto l = s.sent_map.last_seq()) last_ = *l;
  return std::nullopt;
}

}  // namespace driftsock::native::stream::sent_map_resend
