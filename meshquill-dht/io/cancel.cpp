/*
 * Drops all requests of one owner in a single pass, keeping the window, the counters and the send
 * queue in step with the in-flight list. Requests without an owner never match.
 */
#include "meshquill-dht/io/cancel.hpp"

#include <algorithm>

#include <fmt/ranges.h>

#include "diag/diag.hpp"

namespace meshquill_dht::io::cancel {

std::vector<uint16_t> cancel_owner(IoState& io, const RequestOwner& owner) {
  std::vector<uint16_t> tids;
  for (size_t i = 0; i < io.inflight.size();) {
    if (io.inflight[i].owner != owner) {
      ++i;
      continue;
    }
    // The last entry moves into this index and is looked at next.
    const InflightRequest taken = io.take_inflight_at(i);
    // A request still waiting in the send queue has recorded no send, so it has no window slot to
    // give back.
    if (taken.sends > 0) io.window.release();
    if (io.inflight_count > 0) --io.inflight_count;
    ++io.cancelled;
    tids.push_back(taken.tid);
  }
  if (tids.empty()) return tids;
  std::erase_if(io.send_queue,
                [&](uint16_t tid) { return std::find(tids.begin(), tids.end(), tid) != tids.end(); });
  DIAG_DEBUG("meshquill_dht::io::cancel", "cancel_owner", diag::f("owner", DebugField{owner.debug()}),
             diag::f("tids", tids));
  return tids;
}

}  // namespace meshquill_dht::io::cancel
