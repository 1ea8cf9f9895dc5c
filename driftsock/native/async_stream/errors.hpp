#pragma once
// The errors a byte-stream user sees, as `std::error_code`s of the transport's own category, so
// that the adapter works with Asio's stream algorithms. Each code prints the transport's fixed
// text and compares equal to the matching portable condition (`std::errc::connection_reset`,
// `std::errc::broken_pipe`); `to_io_error` turns one back into the transport's `IoError`.

#include <string>
#include <system_error>
#include <type_traits>

#include "driftsock/error.hpp"

namespace driftsock::native::async_stream {

enum class StreamErrc {
  destroyed_by_peer = 1,  // ConnectionReset "Drift stream destroyed by peer"
  closed_pipe,            // BrokenPipe "Drift stream closed"
  shut_down,              // BrokenPipe "Drift stream shut down"
  stream_closed,          // Other "stream closed"
  not_connected,          // Other "I/O error: stream not connected"
  already_shut_down,      // Other "I/O error: stream already shut down"
  rto_exceeded,           // Other "I/O error: RTO timeout exceeded"
  runtime_gone,           // Other "runtime shut down"
  transport,              // Other: another transport error
};

const std::error_category& stream_category() noexcept;
inline std::error_code make_error_code(StreamErrc e) noexcept { return {static_cast<int>(e), stream_category()}; }

// The code for a `DriftError` that reaches a write, a flush or a shutdown.
std::error_code from_drift_error(const DriftError& e);
// The transport's I/O error for a code (kind and exact text); other categories keep their text.
IoError to_io_error(const std::error_code& ec);

}  // namespace driftsock::native::async_stream

template <>
struct std::is_error_code_enum<driftsock::native::async_stream::StreamErrc> : std::true_type {};
