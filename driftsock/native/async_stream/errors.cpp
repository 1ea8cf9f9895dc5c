/*
 * Converts the transport's errors to `std::error_code` values and back. `from_drift_error` picks a
 * code, the category prints that code's fixed text, and `to_io_error` rebuilds a kind and text.
 * Only the number travels, so the details of errors without their own code, such as a `Uv` value,
 * end as "transport error".
 */
#include "driftsock/native/async_stream/errors.hpp"

namespace driftsock::native::async_stream {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "drift stream"; }
  std::string message(int c) const override {
    switch (static_cast<StreamErrc>(c)) {
      case StreamErrc::destroyed_by_peer: return std::string(errors::kDestroyedByPeer);
      case StreamErrc::closed_pipe: return std::string(errors::kStreamClosedPipe);
      case StreamErrc::shut_down: return std::string(errors::kStreamShutDown);
      case StreamErrc::stream_closed: return DriftError::stream_closed().message();
      case StreamErrc::not_connected: return DriftError::io(errors::other(errors::kNotConnected)).message();
      case StreamErrc::already_shut_down: return DriftError::io(errors::other(errors::kAlreadyShutDown)).message();
      case StreamErrc::rto_exceeded: return DriftError::io(errors::rto_exceeded()).message();
      case StreamErrc::runtime_gone: return DriftError::runtime_gone().message();
      case StreamErrc::transport: return "transport error";
    }
    return "unknown drift stream error";
  }
  std::error_condition default_error_condition(int c) const noexcept override {
    switch (static_cast<StreamErrc>(c)) {
      case StreamErrc::destroyed_by_peer: return std::errc::connection_reset;
      case StreamErrc::closed_pipe:
      case StreamErrc::shut_down: return std::errc::broken_pipe;
      // These codes map to a condition of this same category, so they equal no portable
      // `std::errc` value.
      default: return {c, *this};
    }
  }
};

}  // namespace

const std::error_category& stream_category() noexcept {
  // Categories are compared by address, so there must be exactly one instance.
  static const Category c;
  return c;
}

std::error_code from_drift_error(const DriftError& e) {
  if (e.is_stream_closed()) return StreamErrc::stream_closed;
  if (std::holds_alternative<DriftError::RuntimeGone>(e.value())) return StreamErrc::runtime_gone;
  if (const IoError* io = e.io_error()) {
    // Matched by text alone, whatever the kind, so these constants must stay distinct. A system
    // error prints its code as well and falls through to `transport`.
    const std::string text = io->message();
    if (text == errors::kRtoExceeded) return StreamErrc::rto_exceeded;
    if (text == errors::kNotConnected) return StreamErrc::not_connected;
    if (text == errors::kAlreadyShutDown) return StreamErrc::already_shut_down;
  }
  return StreamErrc::transport;
}

IoError to_io_error(const std::error_code& ec) {
  if (ec.category() != stream_category()) {
    // A cancelled operation becomes Interrupted, the same kind that `errors::aborted` uses.
    return IoError(ec == std::errc::operation_canceled ? IoKind::Interrupted : IoKind::Other, ec.message());
  }
  switch (static_cast<StreamErrc>(ec.value())) {
    case StreamErrc::destroyed_by_peer: return errors::destroyed_by_peer();
    case StreamErrc::closed_pipe: return errors::stream_closed_pipe();
    case StreamErrc::shut_down: return errors::stream_shut_down();
    // The kind is not restored here: `rto_exceeded` comes back as Other with "I/O error: RTO
    // timeout exceeded", not as TimedOut.
    default: return IoError(IoKind::Other, ec.message());
  }
}

}  // namespace driftsock::native::async_stream
