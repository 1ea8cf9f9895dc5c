/*
 * Pins the exact texts and kinds of the transport's error types. DriftError wraps either a code, a
 * fixed condition or an IoError, and has a printed form for people and a debug form that shows its
 * structure; to_io_error turns it back into an IoError. The strings are compared whole, so a
 * change of wording or punctuation fails here.
 */
#include "driftsock/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using driftsock::DriftError;
using driftsock::IoError;
using driftsock::IoKind;
namespace errors = driftsock::errors;

TEST(DriftError, PrintedAndDebugForms) {
  struct Case {
    DriftError e;
    const char* printed;
    const char* debug;
  };
  // The debug form tells the two IoError shapes apart: one with its own text prints as Custom with
  // kind and error, one made from a bare kind prints as Kind(TimedOut) and takes its message from
  // the kind.
  const Case cases[] = {
      {DriftError::uv(-4), "transport error code: -4", "Uv(-4)"},
      {DriftError::uv(17), "transport error code: 17", "Uv(17)"},
      {DriftError::runtime_gone(), "runtime shut down", "RuntimeGone"},
      {DriftError::stream_closed(), "stream closed", "StreamClosed"},
      {DriftError::io(errors::rto_exceeded()), "I/O error: RTO timeout exceeded",
       "Io(Custom { kind: TimedOut, error: \"RTO timeout exceeded\" })"},
      {DriftError::io(errors::other(errors::kNotConnected)), "I/O error: stream not connected",
       "Io(Custom { kind: Other, error: \"stream not connected\" })"},
      {DriftError::io(IoError(IoKind::TimedOut)), "I/O error: timed out", "Io(Kind(TimedOut))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.message(), c.printed);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  // Passing true selects the multi-line form: four spaces for each level and a comma after every
  // field, the last one included.
  EXPECT_EQ(DriftError::uv(-4).debug(true), "Uv(\n    -4,\n)");
  EXPECT_EQ(DriftError::io(errors::rto_exceeded()).debug(true),
            "Io(\n    Custom {\n        kind: TimedOut,\n        error: \"RTO timeout exceeded\",\n    },\n)");
}

TEST(DriftError, ConversionKeepsTheTextAndDropsTheKind) {
  // The inner error was TimedOut, but the result is Other and its text gains the "I/O error: "
  // prefix. Code that branches on the kind must therefore do so before converting.
  IoError io = DriftError::io(errors::rto_exceeded()).to_io_error();
  EXPECT_EQ(io.kind(), IoKind::Other);
  EXPECT_EQ(io.message(), "I/O error: RTO timeout exceeded");
  EXPECT_EQ(DriftError::stream_closed().to_io_error().message(), "stream closed");
}

TEST(IoErrorText, FixedTextsAndKinds) {
  EXPECT_EQ(errors::destroyed_by_peer().kind(), IoKind::ConnectionReset);
  EXPECT_EQ(errors::destroyed_by_peer().message(), "Drift stream destroyed by peer");
  EXPECT_EQ(errors::stream_closed_pipe().kind(), IoKind::BrokenPipe);
  EXPECT_EQ(errors::stream_closed_pipe().message(), "Drift stream closed");
  EXPECT_EQ(errors::stream_shut_down().message(), "Drift stream shut down");
  EXPECT_EQ(errors::socket_not_bound().message(), "socket not bound");
  // The 111 in both texts is the Linux value of ECONNREFUSED, so these expectations are tied to
  // that platform.
  IoError os = IoError::from_os(ECONNREFUSED);
  EXPECT_EQ(os.kind(), IoKind::ConnectionRefused);
  EXPECT_EQ(os.message(), "Connection refused (os error 111)");
  EXPECT_EQ(os.debug(), "Os { code: 111, kind: ConnectionRefused, message: \"Connection refused\" }");
}

}  // namespace
