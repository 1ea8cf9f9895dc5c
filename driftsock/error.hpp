#pragma once
// The transport's error values: plain I/O errors (a kind and an optional text) and `DriftError`,
// which stream operations and write completions pass around. Both print fixed texts; upper layers
// wrap them in their own kinds. Kept free of Asio so that any layer can include it cheaply.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace driftsock {

// The platform's standard list of I/O error kinds.
enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// Name of the kind as it appears in debug forms ("TimedOut").
std::string_view kind_name(IoKind k) noexcept;
// The kind's standard description, used when an error carries no text ("timed out").
std::string_view kind_description(IoKind k) noexcept;
// The kind that an operating-system error number belongs to.
IoKind kind_of_errno(int code) noexcept;

// An I/O error: a kind plus either a text of its own, an operating-system error code, or nothing.
class IoError {
 public:
  IoError() = default;
  // An error with only a kind; it prints the kind's description.
  explicit IoError(IoKind kind) : kind_(kind) {}
  // An error with a fixed text.
  IoError(IoKind kind, std::string text) : kind_(kind), text_(std::move(text)), has_text_(true) {}
  // The error that an operating-system call reported; its kind comes from the code.
  static IoError from_os(int code);

  IoKind kind() const noexcept { return kind_; }
  // The operating-system code, 0 when the error did not come from the system.
  int os_code() const noexcept { return os_code_; }
  // Printed form: the text, "<system text> (os error N)", or the kind's description.
  std::string message() const;
  // Debug form: Custom { kind: K, error: "text" }, Os { code: N, kind: K, message: "..." } or
  // Kind(K); the alternate form spreads the fields over indented lines.
  std::string debug(bool alternate = false) const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoKind kind_ = IoKind::Other;
  std::string text_;
  bool has_text_ = false;
  int os_code_ = 0;
};

// The transport's own error type, a tagged union in this order: Uv, RuntimeGone, StreamClosed, Io.
class DriftError {
 public:
  struct Uv {
    std::int32_t code = 0;
    friend bool operator==(const Uv&, const Uv&) = default;
  };
  struct RuntimeGone {
    friend bool operator==(const RuntimeGone&, const RuntimeGone&) = default;
  };
  struct StreamClosed {
    friend bool operator==(const StreamClosed&, const StreamClosed&) = default;
  };
  using Value = std::variant<Uv, RuntimeGone, StreamClosed, IoError>;

  // Implicit from each kind.
  DriftError(Uv v) : value_(std::in_place_index<0>, v) {}                     // NOLINT
  DriftError(RuntimeGone) : value_(std::in_place_index<1>) {}                  // NOLINT
  DriftError(StreamClosed) : value_(std::in_place_index<2>) {}                 // NOLINT
  DriftError(IoError e) : value_(std::in_place_index<3>, std::move(e)) {}      // NOLINT

  static DriftError uv(std::int32_t code) { return DriftError(Uv{code}); }
  static DriftError runtime_gone() { return DriftError(RuntimeGone{}); }
  static DriftError stream_closed() { return DriftError(StreamClosed{}); }
  static DriftError io(IoError e) { return DriftError(std::move(e)); }

  const Value& value() const noexcept { return value_; }
  bool is_stream_closed() const noexcept { return std::holds_alternative<StreamClosed>(value_); }
  const IoError* io_error() const noexcept { return std::get_if<IoError>(&value_); }

  // Printed form: "transport error code: -4", "runtime shut down", "stream closed",
  // "I/O error: <text of the I/O error>".
  std::string message() const;
  // Debug form: Uv(-4), RuntimeGone, StreamClosed, Io(<debug form of the I/O error>); the
  // alternate form puts the payload on its own indented line.
  std::string debug(bool alternate = false) const;
  // The I/O error a byte-stream user sees: kind Other, text = the printed form.
  IoError to_io_error() const { return IoError(IoKind::Other, message()); }

  friend bool operator==(const DriftError&, const DriftError&) = default;

 private:
  Value value_;
};

// The transport's I/O errors with their fixed texts.
namespace errors {
inline constexpr std::string_view kDestroyedByPeer = "Drift stream destroyed by peer";
inline constexpr std::string_view kStreamClosedPipe = "Drift stream closed";
inline constexpr std::string_view kStreamShutDown = "Drift stream shut down";
inline constexpr std::string_view kNotConnected = "stream not connected";
inline constexpr std::string_view kAlreadyShutDown = "stream already shut down";
inline constexpr std::string_view kRtoExceeded = "RTO timeout exceeded";
inline constexpr std::string_view kSocketNotBound = "socket not bound";
inline constexpr std::string_view kSocketAlreadyBound = "socket already bound";
inline constexpr std::string_view kCouldNotResolve = "could not resolve to any address";
inline constexpr std::string_view kNoAddresses = "no addresses to send data to";
inline constexpr std::string_view kRegisteredElsewhere = "stream registered on another socket";
inline constexpr std::string_view kAlreadyConsumed = "stream already consumed";
inline constexpr std::string_view kProcessorStarted = "processor already started";
inline constexpr std::string_view kRemoteChanging = "Remote already changing";
inline constexpr std::string_view kNotYetConnected = "Not yet connected";
inline constexpr std::string_view kIdTaken = "stream id taken on target socket";
inline constexpr std::string_view kTooManyStreams = "too many streams on socket";
inline constexpr std::string_view kRemotePortZero = "remote port is 0";
inline constexpr std::string_view kAborted = "operation aborted";

inline IoError other(std::string_view text) { return IoError(IoKind::Other, std::string(text)); }
inline IoError socket_not_bound() { return other(kSocketNotBound); }
inline IoError destroyed_by_peer() { return IoError(IoKind::ConnectionReset, std::string(kDestroyedByPeer)); }
inline IoError stream_closed_pipe() { return IoError(IoKind::BrokenPipe, std::string(kStreamClosedPipe)); }
inline IoError stream_shut_down() { return IoError(IoKind::BrokenPipe, std::string(kStreamShutDown)); }
inline IoError rto_exceeded() { return IoError(IoKind::TimedOut, std::string(kRtoExceeded)); }
// A wait that was cancelled (a lost race, a time-out, an aborted task).
inline IoError aborted() { return IoError(IoKind::Interrupted, std::string(kAborted)); }
}  // namespace errors

}  // namespace driftsock
