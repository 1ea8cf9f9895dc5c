/*
 * Decides how many more bytes a stream may be sent and adapts its receive window to the reader.
 * Arriving data goes through on_data, which estimates the round trip and may raise recv_window;
 * reads go through on_read, which frees buffered bytes, may lower recv_window and tells whether
 * the window has opened enough to announce. Between them, charge and release keep the stream's
 * part of a budget shared with other streams, and window turns recv_window, buffered bytes and
 * that budget into the size on offer. No function here takes a lock.
 */
#include "driftsock/native/stream/recv_window.hpp"

#include <algorithm>

#include "driftsock/native/stream/diag.hpp"
#include "driftsock/native/stream/fix.hpp"
#include "driftsock/native/saturating.hpp"

namespace driftsock::native::stream::recv_window {
namespace {

constexpr std::uint64_t kU32Max = 4294967295u;
constexpr std::uint32_t kFloor = 65536;

constexpr auto sat_add = saturating_add<std::uint64_t>;

// The stream's share of the free budget: free (capped at 2^32-1) divided by the holders,
// counting this stream when it holds nothing yet.
std::uint64_t share_of(const StreamState& s) noexcept {
  // Dereferenced unchecked: callers test recv_budget first.
  const ReceiveBudget& b = *s.recv_budget;
  std::uint64_t free = std::min(b.free(), kU32Max);
  std::uint64_t holders = b.holders() + (s.budget_charge == 0 ? 1 : 0);
  holders = std::max<std::uint64_t>(holders, 1);
  return free / holders;
}

void reset_epoch(RecvAuto& ra, Instant now) noexcept {
  ra.epoch_delivered = 0;
  ra.epoch_read = 0;
  ra.epoch_start = now;
}

void reset_shrink(RecvAuto& ra) noexcept {
  ra.shrink_start.reset();
  ra.shrink_epochs = 0;
  ra.shrink_taken = 0;
  ra.shrink_taken_max = 0;
}

// A negative duration counts as 0 instead of wrapping to a huge unsigned value.
std::uint64_t micros(Duration d) noexcept {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// Runs at the close of an epoch, before reset_epoch clears the epoch_read it uses. Evidence for
// shrinking builds up only while at least half the window lies unread; one epoch below that
// discards it. Between a quarter and a half the mode stays as it is, so it does not flip back and
// forth.
void shrink_accounting(StreamState& s, RecvAuto& ra, bool grew, Instant now, std::optional<Instant> epoch_start) {
  ra.tkmax = std::max(ra.tkmax, ra.epoch_read);
  if (grew) {
    ra.mode = RecvAuto::Mode::GrowOnly;
    reset_shrink(ra);
    return;
  }
  if (s.unread_bytes * 2 < s.recv_window) {
    reset_shrink(ra);
    if (s.unread_bytes * 4 < s.recv_window) ra.mode = RecvAuto::Mode::GrowOnly;
    return;
  }
  // The reader lags behind.
  if (!ra.shrink_start) ra.shrink_start = epoch_start ? epoch_start : std::optional<Instant>(now);
  ra.shrink_epochs += 1;
  ra.shrink_taken = sat_add(ra.shrink_taken, ra.epoch_read);
  ra.shrink_taken_max = std::max(ra.shrink_taken_max, ra.epoch_read);
  if (!ra.min_rtt || ra.shrink_epochs < 8) return;
  Duration since = now - *ra.shrink_start;
  if (since < std::chrono::seconds(1)) return;
  // Bytes read per round trip times k, in 128 bits because the product can exceed 64. With
  // 8,000,000 bytes read in 2 s, k = 2 and a 50 ms round trip, need is 400,000; the window then
  // shrinks only if it is at least 800,000.
  unsigned __int128 num = static_cast<unsigned __int128>(ra.shrink_taken) * ra.k * micros(*ra.min_rtt);
  std::uint64_t den = std::max<std::uint64_t>(micros(since), 1);
  unsigned __int128 q = num / den;
  std::uint64_t need = q > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(q);
  need = std::max(need, ra.shrink_taken_max > UINT64_MAX / 2 ? UINT64_MAX : 2 * ra.shrink_taken_max);
  need = std::max<std::uint64_t>(need, kFloor);
  if (s.recv_window / 2 >= need) {
    ra.mode = RecvAuto::Mode::Shrink;
  } else {
    ra.mode = RecvAuto::Mode::GrowOnly;
  }
  ra.shrink_floor = static_cast<std::uint32_t>(std::min<std::uint64_t>(need, kU32Max));
  reset_shrink(ra);
}

// Reader bytes of the buckets whose second lies within the last 4 s.
std::uint64_t reader_last_4s(const RecvAuto& ra, Instant now) noexcept {
  std::uint64_t sec = 0;
  if (ra.reader_start && now > *ra.reader_start)
    sec = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *ra.reader_start).count());
  std::uint64_t sum = 0;
  for (const auto& b : ra.buckets) {
    if (b.bytes == 0) continue;
    // At second 5 this takes seconds 2 to 5; a slot not written since second 1 still holds its old
    // bytes and is left out.
    if (b.second <= sec && b.second + 3 >= sec) sum = sat_add(sum, b.bytes);
  }
  return sum;
}

}  // namespace

std::uint32_t buffered(const StreamState& s) noexcept {
  return static_cast<std::uint32_t>(std::min(sat_add(s.reorder_bytes, s.unread_bytes), kU32Max));
}

// Budget pressure cannot push a stream below 64 KiB of buffered plus offered bytes, as long as its
// own window allows that much. With w = 262144, 16384 bytes buffered and a share of 10000, the
// result is 49152, not 10000.
std::uint32_t room_for(const StreamState& s, std::uint32_t w) noexcept {
  std::uint32_t buf = buffered(s);
  std::uint32_t room = w > buf ? w - buf : 0;
  if (!s.recv_budget) return room;
  std::uint64_t floor = buf < kFloor ? kFloor - buf : 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max(share_of(s), floor), room));
}

std::uint32_t window(const StreamState& s) noexcept { return room_for(s, s.recv_window); }

bool accept_out_of_order(const StreamState& s, std::uint64_t n) noexcept {
  std::uint64_t after = sat_add(sat_add(s.unread_bytes, s.reorder_bytes), n);
  if (after > s.recv_window) return false;
  if (!s.recv_budget) return true;
  // With the budget used up, a stream may still hold up to 64 KiB, so missing packets can be
  // repaired.
  return sat_add(s.recv_budget->used(), n) <= s.recv_budget->limit() || after <= kFloor;
}

void charge(StreamState& s, std::uint64_t c) noexcept {
  if (!s.recv_budget || c == 0) return;
  // A stream counts as a holder exactly while its charge is above zero, so this test must come
  // before the addition.
  if (s.budget_charge == 0) s.recv_budget->add_holder();
  s.budget_charge = sat_add(s.budget_charge, c);
  s.recv_budget->add_used(c);
}

void release(StreamState& s, std::uint64_t r) noexcept {
  if (!s.recv_budget) return;
  std::uint64_t released = std::min(s.budget_charge, r);
  bool last = s.budget_charge <= r;
  s.budget_charge -= released;
  // Without the released > 0 test, a release on an empty charge would remove a holder that was
  // never added.
  if (last && released > 0) s.recv_budget->sub_holder();
  s.recv_budget->sub_used(released);
}

void move_budget(StreamState& s, std::shared_ptr<ReceiveBudget> budget) noexcept {
  if (s.recv_budget) {
    s.recv_budget->sub_used(s.budget_charge);
    if (s.budget_charge != 0) s.recv_budget->sub_holder();
  } else {
    // Without a budget nothing was charged, so the charge is rebuilt from the bytes held now.
    s.budget_charge = sat_add(s.reorder_bytes, s.unread_bytes);
  }
  if (budget) {
    if (s.budget_charge != 0) budget->add_holder();
    budget->add_used(s.budget_charge);
  } else {
    s.budget_charge = 0;
  }
  s.recv_budget = std::move(budget);
}

void on_taken(StreamState& s, std::uint64_t held) noexcept { s.unread_held -= std::min(held, s.unread_held); }

bool on_read(StreamState& s, std::uint64_t n, Instant now) noexcept {
  // Without an advertised window, the one before this read serves for comparison, so it must be
  // computed before unread_bytes drops.
  std::uint32_t a = s.advertised_window ? *s.advertised_window : window(s);
  std::uint64_t consumed = std::min(n, s.unread_bytes);
  s.unread_bytes -= consumed;
  release(s, consumed);
  if (s.recv_auto) {
    RecvAuto& ra = *s.recv_auto;
    ra.epoch_read = sat_add(ra.epoch_read, consumed);
    if (!ra.reader_start) ra.reader_start = now;
    std::uint64_t sec = 0;
    if (now > *ra.reader_start)
      sec = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *ra.reader_start).count());
    // Four slots serve in rotation; a slot from an earlier second is overwritten, not added to.
    auto& bucket = ra.buckets[sec % 4];
    if (bucket.second == sec)
      bucket.bytes = sat_add(bucket.bytes, consumed);
    else
      bucket = {sec, consumed};
    if (ra.mode == RecvAuto::Mode::Shrink && s.recv_window > ra.shrink_floor) {
      // Lowering by only half of what was read lets the free room still grow: 10000 bytes read
      // take 5000 off the window and leave 5000 more room before the budget is applied.
      std::uint64_t half = consumed / 2;
      std::uint32_t lowered = half >= s.recv_window ? 0 : s.recv_window - static_cast<std::uint32_t>(half);
      s.recv_window = std::max(lowered, ra.shrink_floor);
    }
  }
  diag::read_tick(s, now);
  std::uint32_t w = window(s);
  std::uint64_t e = s.recv_window;
  if (s.recv_budget) {
    e = std::min<std::uint64_t>(e, std::max<std::uint64_t>(share_of(s), kFloor));
    // When little was on offer or the budget is nearly spent, steps are at most 16384 bytes, so a
    // small opening is announced too.
    if (a < kFloor || s.recv_budget->free() <= 65535) e = std::min<std::uint64_t>(e, kFloor);
  }
  std::uint64_t q = std::max<std::uint64_t>(e / 4, 1);
  // True when the window has climbed into a higher quarter of e than the peer knows of. With e =
  // 1048576 a step is 262144: going from 200000 to 300000 counts, but from 800000 up nothing does,
  // as three quarters are already on offer.
  return w / q > a / q && a / q < 3;
}

void on_data(StreamState& s, std::uint64_t n, Instant now) noexcept {
  if (!s.recv_auto || n == 0) return;
  RecvAuto& ra = *s.recv_auto;
  std::uint64_t ceiling = s.recv_window_cap;
  if (s.recv_budget) {
    unsigned __int128 used4 = static_cast<unsigned __int128>(s.recv_budget->used()) * 4;
    unsigned __int128 limit3 = static_cast<unsigned __int128>(s.recv_budget->limit()) * 3;
    // Once three quarters of the budget are used, the ceiling is the current window, which blocks
    // both growth rules below.
    if (used4 >= limit3) ceiling = s.recv_window;
  }
  std::uint64_t w = window(s);
  ra.last_holders = s.recv_budget ? s.recv_budget->holders() : 0;
  ra.pressure_acc = sat_add(ra.pressure_acc, n);

  // Growth by pressure: much data held out of order while the reader keeps up.
  if (ra.pressure) {
    std::uint64_t grown = std::min<std::uint64_t>(2ull * s.recv_window, ceiling);
    if (buffered(s) > s.recv_window / 2 && s.unread_bytes < s.recv_window / 4 &&
        ra.pressure_acc >= s.recv_window / 4 && grown > s.recv_window) {
      bool open;
      if (ra.rwg == 0) {
        open = true;
      } else if (ra.rwt != 0 && reader_last_4s(ra, now) >= static_cast<std::uint64_t>(ra.rwt) * 1024) {
        open = true;
      } else {
        std::uint64_t crowd = 0;
        if (s.recv_budget && s.recv_budget->holders() > 0 && ra.rwc != 0)
          crowd = static_cast<std::uint64_t>(ra.rwc) * 1024 / s.recv_budget->holders();
        // The average read per second over 4 s, times rwg: 4 MiB read with rwg = 2 gives 2 MiB.
        // The larger of this and the per-holder part caps the doubling, but never below 256 KiB.
        unsigned __int128 by_rate = static_cast<unsigned __int128>(reader_last_4s(ra, now)) * ra.rwg / 4;
        std::uint64_t rate = by_rate > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(by_rate);
        std::uint64_t limit = std::max<std::uint64_t>(std::max(crowd, rate), 262144);
        grown = std::min(grown, limit);
        open = grown > s.recv_window;
      }
      // Cleared even when growth is refused, so the next try waits for another quarter window of
      // data.
      ra.pressure_acc = 0;
      if (open) {
        ra.pg += 1;
        s.recv_window = static_cast<std::uint32_t>(grown);
        w = window(s);
      } else {
        ra.pgd += 1;
      }
    }
  }

  // Epoch rule: grow when the reader took more than window / k in one round trip.
  ra.total_delivered = sat_add(ra.total_delivered, n);
  ra.epoch_delivered = sat_add(ra.epoch_delivered, n);
  if (!ra.epoch_start) ra.epoch_start = now;
  // Data past the window on offer can only be sent after the peer has heard of a later one, so
  // passing this mark takes about a round trip; the extra eighth is margin. With 10000 delivered,
  // w = 60000 and a window of 64000, the mark is 78000.
  std::uint64_t target = sat_add(sat_add(ra.total_delivered, w), s.recv_window / 8);
  if (!ra.marker_at) {
    ra.marker_target = target;
    ra.marker_at = now;
  } else if (ra.total_delivered > ra.marker_target) {
    Duration sample = now > *ra.marker_at ? now - *ra.marker_at : Duration::zero();
    ra.min_rtt = ra.min_rtt ? std::min(*ra.min_rtt, sample) : sample;
    ra.marker_target = target;
    ra.marker_at = now;
  }
  if (!ra.min_rtt) return;
  Duration elapsed = now > *ra.epoch_start ? now - *ra.epoch_start : Duration::zero();
  if (elapsed < *ra.min_rtt) return;
  std::optional<Instant> started = ra.epoch_start;
  // An epoch this long covers more than one round trip, so its byte counts would overstate the
  // rate and must not cause growth.
  if (elapsed > 2 * *ra.min_rtt) {
    shrink_accounting(s, ra, false, now, started);
    ra.ep += 1;
    reset_epoch(ra, now);
    return;
  }
  std::uint64_t taken = std::min(ra.epoch_delivered, ra.epoch_read);
  unsigned __int128 taken_k = static_cast<unsigned __int128>(taken) * ra.k;
  if (taken_k <= s.recv_window) {
    shrink_accounting(s, ra, false, now, started);
    ra.ep += 1;
    reset_epoch(ra, now);
    return;
  }
  // The new window is taken times k, at most k times the old one and at most the ceiling. With k =
  // 2, a window of 100000 and 60000 bytes both delivered and read, it becomes 120000.
  std::uint64_t grown = std::min<std::uint64_t>(static_cast<std::uint64_t>(ra.k) * s.recv_window, ceiling);
  if (taken_k < grown) grown = static_cast<std::uint64_t>(taken_k);
  bool grew = grown > s.recv_window;
  shrink_accounting(s, ra, grew, now, started);
  ra.ep += 1;
  if (grew) ra.grow += 1;
  reset_epoch(ra, now);
  if (grew) {
    ra.pressure_acc = 0;
    s.recv_window = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, kU32Max));
  }
}

RecvAuto make_auto(std::uint32_t k, bool pressure, const fix::TransportSwitches* switches) {
  RecvAuto ra;
  ra.k = k;
  ra.pressure = pressure;
  // These three settings steer growth by pressure only and are taken once, here; with rwg at 0 the
  // reader's speed is not checked.
  ra.rwg = fix::switch_value(switches, &fix::TransportSwitches::rwg_s, fix::read_rwg);
  ra.rwt = fix::switch_value(switches, &fix::TransportSwitches::rwt_kib, fix::read_rwt);
  ra.rwc = fix::switch_value(switches, &fix::TransportSwitches::rwc_kib, fix::read_rwc);
  return ra;
}

}  // namespace driftsock::native::stream::recv_window
