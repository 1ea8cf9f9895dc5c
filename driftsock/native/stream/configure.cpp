/*
 * Applies the options that are present to the stream state, taking and releasing the lock for each
 * one, so another holder of the lock can see some of them applied and others not yet. Changing the
 * receive cap compares the room before and after to decide whether the peer is told at once by an
 * ACK.
 */
#include "driftsock/native/stream/configure.hpp"

#include <algorithm>

#include "driftsock/native/header.hpp"
#include "driftsock/native/stream/fix.hpp"
#include "driftsock/native/stream/recv_window.hpp"

namespace driftsock::native::stream {
namespace {

// Smaller requests are raised to these floors, not refused.
constexpr std::uint32_t kMinRecvWindow = 65536;
constexpr std::uint32_t kMinSendWindow = 4096;

// Sets the receive-window cap; returns whether the change announces itself with an ACK.
bool apply_recv_cap(StreamState& s, std::uint32_t value) {
  std::uint32_t before = recv_window::room_for(s, s.recv_window);
  std::uint32_t cap = std::max(value, kMinRecvWindow);
  s.recv_window_cap = cap;
  // With auto-tuning on, a new cap can only shrink the current window: at 65536, a cap of 1048576
  // leaves it at 65536. Without it, the window becomes the cap.
  s.recv_window = s.recv_auto ? std::min(s.recv_window, cap) : cap;
  std::uint32_t after = recv_window::room_for(s, s.recv_window);

  std::uint64_t base = s.recv_window;
  if (s.recv_budget) {
    const ReceiveBudget& b = *s.recv_budget;
    std::uint64_t free = std::min<std::uint64_t>(b.free(), 4294967295u);
    // A stream with no charge yet is counted as one more holder, and the minimum of 1 keeps the
    // division below valid.
    std::uint64_t holders = std::max<std::uint64_t>(b.holders() + (s.budget_charge == 0 ? 1 : 0), 1);
    std::uint64_t share = free / holders;
    if (!(before >= kMinRecvWindow && b.free() > 65535)) base = std::min<std::uint64_t>(base, kMinRecvWindow);
    base = std::min(base, std::max<std::uint64_t>(share, kMinRecvWindow));
  }
  // Room is compared in quarters of the base. With a base of 262144 a quarter is 65536: room going
  // from 20000 to 200000 moves from step 0 to 3 and is announced, while room already at 200000 is
  // not. The minimum of 1 avoids dividing by zero.
  std::uint64_t q = std::max<std::uint64_t>(base / 4, 1);
  return after / q > before / q && before / q < 3;
}

}  // namespace

bool configure(const SharedState& state, const StreamOptions& o) {
  bool announced = false;
  if (o.recv_window) {
    auto g = state->lock();
    if (apply_recv_cap(*g, *o.recv_window)) {
      header::send_ack(*g);
      announced = true;
    }
  }
  if (o.send_window) {
    auto g = state->lock();
    g->send_window_cap = std::max(*o.send_window, kMinSendWindow);
  }
  if (o.send_buffer) {
    auto g = state->lock();
    g->send_buffer = *o.send_buffer;
  }
  if (o.recv_budget) {
    auto g = state->lock();
    recv_window::move_budget(*g, o.recv_budget);
  }
  bool wants_auto = (o.auto_window && *o.auto_window) || (o.auto_window_request && *o.auto_window_request != 0);
  if (wants_auto) {
    auto g = state->lock();
    (void)fix::switch_value(g->switches ? &*g->switches : nullptr, &fix::TransportSwitches::auto_window, fix::read_rwa);
    // A tuner that already exists is kept, so repeating the option doesn't restart it or cut the
    // window again.
    if (!g->recv_auto) {
      constexpr std::uint32_t k = 4;
      g->recv_auto = recv_window::make_auto(k, true, g->switches ? &*g->switches : nullptr);
      fix::auto_window_notice(k);
      g->recv_window = std::min(g->recv_window_cap, kMinRecvWindow);
    }
  }
  return announced;
}

}  // namespace driftsock::native::stream
