// Part of the runtime's public API: how an rt wait ends without its value.
//
// Every rt awaitable reports a cancelled wait (a lost race, a time-out, an aborted task) as a
// value, Error::Cancelled, rather than an exception, and "no value will ever come" as
// Error::Closed. Callers map both to their own layer's error. A cancelled wait has taken nothing.
//
// (Asio's own rule still holds inside a task: once a coroutine's cancellation has been emitted,
// its next co_await throws operation_aborted. That is how an aborted task unwinds; rt::spawn
// catches it, and it never leaves the task.)
#pragma once

#include <cstdint>
#include <string_view>

namespace rt {

enum class Error : std::uint8_t {
  Closed,     // the other side is gone or the primitive was closed
  Cancelled,  // this wait was cancelled
};

// The receive error of the channels and the one-shot.
using RecvError = Error;

// "closed", "cancelled".
std::string_view message(Error e) noexcept;

}  // namespace rt
