#include "driftsock/native/stream/control.hpp"

namespace driftsock::native::stream::control {

void teardown(StreamState& s) {
  if (s.control_watch && !s.control_watch->borrow()) s.control_watch->send(true);
  // A pending path change and the peer-activity waiters fail: their senders go unanswered.
  s.pending_path_change.reset();
  s.peer_waiters.clear();
  // Each guard removes its table entry if the entry is still this stream's.
  std::vector<SocketRegistration> regs = std::move(s.registrations);
  s.registrations.clear();
  regs.clear();
}

}  // namespace driftsock::native::stream::control
