/*
 * Turns the transport's error values into text and sorts operating-system error numbers into
 * kinds. An `IoError` prints from the first source it has: its own text, then the system's text
 * for a non-zero code, then the fixed description of its kind; the printed and the debug form test
 * these in the same order. `DriftError` visits its variant and wraps the form of a nested
 * `IoError` in its own.
 */
#include "driftsock/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace driftsock {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// kind added to the enum but not here. The views refer to string literals and stay valid for the
// whole run.
std::string_view kind_name(IoKind k) noexcept {
  switch (k) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::HostUnreachable: return "HostUnreachable";
    case IoKind::NetworkUnreachable: return "NetworkUnreachable";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::NetworkDown: return "NetworkDown";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::Other: return "Other";
  }
  // Reached only for a value that matches no enumerator, such as one made by a cast.
  return "Other";
}

std::string_view kind_description(IoKind k) noexcept {
  switch (k) {
    case IoKind::NotFound: return "entity not found";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::ConnectionRefused: return "connection refused";
    case IoKind::ConnectionReset: return "connection reset";
    case IoKind::HostUnreachable: return "host unreachable";
    case IoKind::NetworkUnreachable: return "network unreachable";
    case IoKind::ConnectionAborted: return "connection aborted";
    case IoKind::NotConnected: return "not connected";
    case IoKind::AddrInUse: return "address in use";
    case IoKind::AddrNotAvailable: return "address not available";
    case IoKind::NetworkDown: return "network down";
    case IoKind::BrokenPipe: return "broken pipe";
    case IoKind::AlreadyExists: return "entity already exists";
    case IoKind::WouldBlock: return "operation would block";
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::TimedOut: return "timed out";
    case IoKind::WriteZero: return "write zero";
    case IoKind::Interrupted: return "operation interrupted";
    case IoKind::Unsupported: return "unsupported";
    case IoKind::UnexpectedEof: return "unexpected end of file";
    case IoKind::OutOfMemory: return "out of memory";
    case IoKind::Other: return "other error";
  }
  return "other error";
}

// InvalidData, WriteZero and UnexpectedEof have no error number here, so they come only from code
// that names them directly. Numbers without a case become Other.
IoKind kind_of_errno(int code) noexcept {
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    // Both numbers share one kind; they can be told apart afterwards only by the stored code.
    case EPERM:
    case EACCES: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EHOSTUNREACH: return IoKind::HostUnreachable;
    case ENETUNREACH: return IoKind::NetworkUnreachable;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ENETDOWN: return IoKind::NetworkDown;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    default: return IoKind::Other;
  }
}

// Keeps the number beside the kind and leaves `has_text_` false, so the text is looked up at
// printing time. Code 0 means "no code" to the printing methods: `from_os(0)` has kind Other and
// prints "other error".
IoError IoError::from_os(int code) {
  IoError e(kind_of_errno(code));
  e.os_code_ = code;
  return e;
}

namespace {
std::string os_text(int code) {
  // Zero-filled, so the buffer is a valid empty string even when the call writes nothing into it.
  char buf[256] = {};
  // GNU strerror_r may return a static string instead of filling buf
  const char* s = ::strerror_r(code, buf, sizeof buf);
  // The result may point into `buf`, so it has to be copied before this function returns.
  return s ? std::string(s) : std::string(buf);
}
}  // namespace

std::string IoError::message() const {
  // The flag decides, not whether the text is empty: an error built with an empty text prints
  // nothing instead of its kind's description.
  if (has_text_) return text_;
  // On Linux, code 111 (ECONNREFUSED) prints "Connection refused (os error 111)".
  if (os_code_ != 0) return fmt::format("{} (os error {})", os_text(os_code_), os_code_);
  return std::string(kind_description(kind_));
}

// Doubled braces in the format strings stand for single ones. The alternate forms end without a
// line break, which lets `DriftError::debug` put its own comma right after them.
std::string IoError::debug(bool alternate) const {
  if (has_text_) {
    if (alternate)
      return fmt::format("Custom {{\n    kind: {},\n    error: \"{}\",\n}}", kind_name(kind_), text_);
    return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", kind_name(kind_), text_);
  }
  if (os_code_ != 0) {
    if (alternate)
      return fmt::format("Os {{\n    code: {},\n    kind: {},\n    message: \"{}\",\n}}", os_code_, kind_name(kind_),
                         os_text(os_code_));
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", os_code_, kind_name(kind_), os_text(os_code_));
  }
  // With neither text nor code there is a single field, so both forms look the same.
  return fmt::format("Kind({})", kind_name(kind_));
}

// Each `if constexpr` drops the branches that don't fit the alternative; without that the lambda
// would not compile, since only `Uv` has `code` and only `IoError` has `message`. An alternative
// added to the variant needs a branch of its own here and in `debug`.
std::string DriftError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Uv>) return fmt::format("transport error code: {}", v.code);
        if constexpr (std::is_same_v<T, RuntimeGone>) return "runtime shut down";
        if constexpr (std::is_same_v<T, StreamClosed>) return "stream closed";
        if constexpr (std::is_same_v<T, IoError>) return "I/O error: " + v.message();
      },
      value_);
}

namespace {
// Indents every line after the first by four spaces, for the alternate debug form.
std::string indent(const std::string& s) {
  std::string out;
  // Room for two line breaks at four spaces each; longer texts make the string grow.
  out.reserve(s.size() + 8);
  for (char c : s) {
    out.push_back(c);
    // The spaces follow the line break at once, so a text ending in one would end in four spaces.
    if (c == '\n') out.append("    ");
  }
  return out;
}
}  // namespace

std::string DriftError::debug(bool alternate) const {
  return std::visit(
      [alternate](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Uv>) {
          if (alternate) return fmt::format("Uv(\n    {},\n)", v.code);
          return fmt::format("Uv({})", v.code);
        }
        if constexpr (std::is_same_v<T, RuntimeGone>) return "RuntimeGone";
        if constexpr (std::is_same_v<T, StreamClosed>) return "StreamClosed";
        if constexpr (std::is_same_v<T, IoError>) {
          // The nested form is indented one level deeper: fields that stood at four spaces move to
          // eight and the closing brace to four. A kind-only TimedOut error has no inner line
          // breaks and becomes "Io(", then "Kind(TimedOut)," at four spaces, then ")".
          if (alternate) return fmt::format("Io(\n    {},\n)", indent(v.debug(true)));
          return fmt::format("Io({})", v.debug(false));
        }
      },
      value_);
}

}  // namespace driftsock
