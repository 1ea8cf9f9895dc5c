/*
 * Holds each timer as an optional interval and deadline: reported events push deadlines forward,
 * next_deadline() gives the wake-up time, and poll() then decides what is due.
 */
#include "meshquill-dht/secret_stream/timers.hpp"

#include <algorithm>

namespace meshquill_dht::secret_stream {

SecretStreamTimers::SecretStreamTimers(time_point now, duration keepalive) {
  set_timer(Slot::Keepalive, keepalive, now);
}

void SecretStreamTimers::set_timer(Slot slot, duration d, time_point now) {
  auto& armed = slot == Slot::Keepalive ? keepalive_ : idle_;
  if (d <= duration::zero()) {
    armed.reset();
  } else {
    armed = Armed{d, now + d};
  }
  // Bytes counted against the old deadline must not help extend the new one.
  if (slot == Slot::Idle) partial_ = 0;
}

std::optional<SecretStreamTimers::duration> SecretStreamTimers::interval(Slot slot) const {
  const auto& armed = slot == Slot::Keepalive ? keepalive_ : idle_;
  if (!armed) return std::nullopt;
  return armed->interval;
}

void SecretStreamTimers::on_write(time_point now) {
  if (keepalive_) keepalive_->deadline = now + keepalive_->interval;
}

void SecretStreamTimers::on_receive(time_point now) {
  partial_ = 0;
  if (idle_) idle_->deadline = now + idle_->interval;
}

void SecretStreamTimers::on_partial(time_point now, std::size_t bytes) {
  partial_ += bytes;
  // With 4000 bytes counted, 200 more give 4200 and move the deadline; the count restarts at 0,
  // not 104.
  if (partial_ >= MIN_PARTIAL_PROGRESS) on_receive(now);
}

SecretStreamTimers::Poll SecretStreamTimers::poll(time_point now) {
  // Checked first, so a timed-out stream gets no keepalive even when one is due.
  if (timed_out(now)) return Poll::TimedOut;
  if (!keepalive_ || now < keepalive_->deadline) return Poll::Nothing;
  // Counts from now, so a late poll yields one keepalive, not a burst.
  keepalive_->deadline = now + keepalive_->interval;
  return Poll::SendKeepalive;
}

std::optional<SecretStreamTimers::time_point> SecretStreamTimers::next_deadline() const {
  if (keepalive_ && idle_) return std::min(keepalive_->deadline, idle_->deadline);
  if (keepalive_) return keepalive_->deadline;
  if (idle_) return idle_->deadline;
  return std::nullopt;
}

}  // namespace meshquill_dht::secret_stream
