#pragma once
// The two timers of a secret stream, as a plain value driven with explicit times:
//  - keepalive: when nothing has been written for its interval, an empty message is due
//    (5 s when the stream is made; zero turns it off);
//  - idle time-out: when nothing has been received for its duration, the stream has timed out
//    (off when the stream is made). A whole frame counts as received; bytes of a frame still
//    incomplete count only once MIN_PARTIAL_PROGRESS of them have come since the deadline last
//    moved, so that a peer trickling a byte now and then into a large frame does not keep the
//    stream (and its frame buffer) for ever, while a slow link (a few KiB per idle period) does.

#include <chrono>
#include <cstddef>
#include <optional>

namespace meshquill_dht::secret_stream {

class SecretStreamTimers {
 public:
  using clock = std::chrono::steady_clock;
  using duration = clock::duration;
  using time_point = clock::time_point;

  static constexpr duration DEFAULT_KEEPALIVE = std::chrono::seconds(5);
  // Bytes of an incomplete frame that count as activity for the idle time-out.
  static constexpr std::size_t MIN_PARTIAL_PROGRESS = 4096;

  enum class Slot { Keepalive, Idle };
  enum class Poll { Nothing, SendKeepalive, TimedOut };

  explicit SecretStreamTimers(time_point now, duration keepalive = DEFAULT_KEEPALIVE);

  // A non-zero duration arms the slot to expire after it and keeps it as the interval; zero
  // empties the slot.
  void set_timer(Slot slot, duration d, time_point now);
  std::optional<duration> interval(Slot slot) const;

  // Something was written: the keepalive is due one interval from now.
  void on_write(time_point now);
  // A whole frame (or more) was received: the idle deadline moves to one duration from now.
  void on_receive(time_point now);
  // `bytes` of a frame that is still incomplete were received: the deadline moves as for a whole
  // frame once they add up to MIN_PARTIAL_PROGRESS since it last moved.
  void on_partial(time_point now, std::size_t bytes);

  // TimedOut once the idle deadline has passed; SendKeepalive when the keepalive is due (then it
  // is re-armed at now + interval); else Nothing.
  Poll poll(time_point now);
  // The earliest armed deadline, for the waiting side to wake at.
  std::optional<time_point> next_deadline() const;
  bool timed_out(time_point now) const { return idle_ && now >= idle_->deadline; }

 private:
  struct Armed {
    duration interval;
    time_point deadline;
  };
  std::optional<Armed> keepalive_;
  std::optional<Armed> idle_;
  std::size_t partial_ = 0;  // bytes of incomplete frames since the idle deadline last moved
};

}  // namespace meshquill_dht::secret_stream
