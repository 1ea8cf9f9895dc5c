#pragma once
// The receive window: what a stream tells its peer it will still hold, which out-of-order data
// it stores, how buffered bytes are charged to the process receive budget, what a read by the
// application does to the window, and the optional automatic tuning that lets the window start
// small and follow the reader. All of it runs under the stream lock.

#include <cstdint>
#include <memory>

#include "driftsock/native/stream/state.hpp"

namespace driftsock::native::stream::recv_window {

// reorder_bytes + unread_bytes, capped at 4294967295.
std::uint32_t buffered(const StreamState& s) noexcept;

// The room a window `w` leaves: w - buffered, and with a budget no more than
// max(the stream's share of the free budget, 65536 - buffered).
std::uint32_t room_for(const StreamState& s, std::uint32_t w) noexcept;

// The window to put into a header now. The caller records what it sends in `advertised_window`.
std::uint32_t window(const StreamState& s) noexcept;

// Whether an out-of-order payload of n bytes may be stored.
bool accept_out_of_order(const StreamState& s, std::uint64_t n) noexcept;

// Charges c buffered bytes to the stream's budget (nothing without one).
void charge(StreamState& s, std::uint64_t c) noexcept;
// Releases up to r bytes of the stream's charge.
void release(StreamState& s, std::uint64_t r) noexcept;
// Moves the stream's charge to another budget.
void move_budget(StreamState& s, std::shared_ptr<ReceiveBudget> budget) noexcept;

// The reader took deliveries that held `held` bytes of buffer memory (Delivery::held).
void on_taken(StreamState& s, std::uint64_t held) noexcept;

// The application took n bytes; true asks the caller to announce the new window at once.
bool on_read(StreamState& s, std::uint64_t n, Instant now) noexcept;

// A DATA or END payload of n bytes was stored or delivered; drives auto-tuning.
void on_data(StreamState& s, std::uint64_t n, Instant now) noexcept;

// A fresh auto-tuning state with the given factor and the switches' limits.
// The gate values come from `switches`, or (null) from the process's switches.
RecvAuto make_auto(std::uint32_t k, bool pressure, const fix::TransportSwitches* switches = nullptr);

}  // namespace driftsock::native::stream::recv_window
