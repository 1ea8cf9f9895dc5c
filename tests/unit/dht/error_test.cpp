// Every package error maps to one facade error with the facade's coded text.

#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>

#include "dht/error.hpp"

namespace {

using dht::DhtError;
using dht::coded_error_message;
using meshquill_dht::DriftError;
using meshquill_dht::IoError;
using meshquill_dht::NodeError;
using meshquill_dht::PeerDhtError;
using E = PeerDhtError;

// One row of the table below: a package error and the message and kind that coded_error_message
// must give for it. The field is a PeerDhtError, so rows written with a NodeError, NoiseError or
// DriftError convert to it first and take the same route as the rest.
struct CodedCase {
  PeerDhtError error;
  std::string text;
  std::size_t kind;  // DhtError's variant index
};

// These numbers are positions in DhtError's variant, so moving or inserting an alternative there
// means renumbering them here.
constexpr std::size_t kDestroyed = 0, kPeerNotFound = 1, kConnectionFailed = 2, kHolepunchAborted = 3, kIo = 4,
                      kBackend = 5;

TEST(CodedError, EveryPackageErrorHasItsText) {
  // Several package errors fold into one kind: Destroyed and ChannelClosed, from either error
  // type, both become kDestroyed with the same text. Errors without a kind of their own land in
  // kBackend, where only the text tells them apart. A reason given by the package replaces the
  // stock wording after the code, as "deadline passed" does.
  const std::vector<CodedCase> cases = {
      {NodeError(NodeError::Destroyed{}), "NODE_DESTROYED: Node destroyed", kDestroyed},
      {NodeError(NodeError::ChannelClosed{}), "NODE_DESTROYED: Node destroyed", kDestroyed},
      {NodeError(NodeError::Suspended{}), "SUSPENDED: Suspended", kBackend},
      {NodeError(NodeError::BootstrapFailed{}), "bootstrap failed", kBackend},
      {NodeError(NodeError::RequestFailed{"timeout"}), "request failed: timeout", kBackend},
      {E::Destroyed{}, "NODE_DESTROYED: Node destroyed", kDestroyed},
      {E::ChannelClosed{}, "NODE_DESTROYED: Node destroyed", kDestroyed},
      {E::PeerNotFound{}, "PEER_NOT_FOUND: Peer not found", kPeerNotFound},
      {E::NoRelayNodes{}, "PEER_CONNECTION_FAILED: Could not connect to peer", kConnectionFailed},
      {E::FirewallRejected{}, "PEER_CONNECTION_FAILED: Could not connect to peer", kConnectionFailed},
      {E::StreamEstablishment{"deadline passed"}, "PEER_CONNECTION_FAILED: deadline passed", kConnectionFailed},
      {E::HolepunchAborted{}, "HOLEPUNCH_ABORTED: Holepunch aborted", kHolepunchAborted},
      {E::HolepunchFailed{}, "CANNOT_HOLEPUNCH: Cannot holepunch to remote", kBackend},
      {E::HandshakeFailed{"no reply"}, "BAD_HANDSHAKE_REPLY: no reply", kBackend},
      {E::AlreadyListening{}, "ALREADY_LISTENING: Already listening", kBackend},
      {E::RelayAborted{}, "RELAY_ABORTED: Relay aborted", kBackend},
      {E::ServerClosed{}, "Server closed", kBackend},
      {E::TooFewNodes{}, "Too few nodes responded", kBackend},
      {E::InvalidSignature{}, "invalid signature", kBackend},
      {E::InvalidHash{}, "invalid hash", kBackend},
      {meshquill_dht::NoiseError(meshquill_dht::NoiseError::DecryptionFailed{}),
       PeerDhtError(meshquill_dht::NoiseError(meshquill_dht::NoiseError::DecryptionFailed{})).message(), kBackend},
      {DriftError::stream_closed(), "Drift error: stream closed", kBackend},
  };
  for (const auto& c : cases) {
    // A failed EXPECT lets the loop go on, so the debug form is what names the failing row.
    SCOPED_TRACE(c.error.debug());
    const DhtError out = coded_error_message(c.error);
    EXPECT_EQ(out.message(), c.text);
    // The kind needs its own check, since a backend error could carry the very same text.
    EXPECT_EQ(out.kind(), c.kind);
  }
}

// The table compares a noise error with its own message(), which would hold for any wording. Here
// the literal prefix is fixed, and the rest is left open.
TEST(CodedError, NoiseErrorKeepsItsWholeDisplayText) {
  const PeerDhtError noise = meshquill_dht::NoiseError(meshquill_dht::NoiseError::InvalidPublicKey{});
  const std::string text = coded_error_message(noise).message();
  EXPECT_TRUE(text.starts_with("noise error: ")) << text;
}

TEST(CodedError, OperatingSystemErrorOfTheTransportPassesThroughUnchanged) {
  const IoError in_use = IoError::from_os(EADDRINUSE);
  const DhtError out = coded_error_message(DriftError::io(in_use));
  // This has to stop the test on failure, because the next line dereferences what get_if returns.
  ASSERT_TRUE(out.is<IoError>());
  EXPECT_EQ(*out.get_if<IoError>(), in_use);
  EXPECT_EQ(out.message(), in_use.message());
  // The stream_closed row above does get a "Drift error: " prefix; an operating system error must
  // not.
  EXPECT_EQ(out.message().find("Drift"), std::string::npos);
}

TEST(CodedError, DebugForms) {
  EXPECT_EQ(fmt::format("{:?}", DhtError(DhtError::Destroyed{})), "Destroyed");
  EXPECT_EQ(fmt::format("{:?}", DhtError(DhtError::PeerNotFound{})), "PeerNotFound");
  EXPECT_EQ(fmt::format("{:?}", DhtError(DhtError::HolepunchAborted{})), "HolepunchAborted");
  // Quotes inside the payload are escaped, so x "y" prints as "x \"y\"" within the outer quotes.
  EXPECT_EQ(fmt::format("{:?}", DhtError(DhtError::ConnectionFailed{"x \"y\""})), "ConnectionFailed(\"x \\\"y\\\"\")");
  EXPECT_EQ(fmt::format("{:?}", DhtError::backend("Server closed")), "Backend(\"Server closed\")");
  const IoError io(driftsock::IoKind::TimedOut);
  // The inner part comes from io.debug(), so this pins only the Io(...) wrapping.
  EXPECT_EQ(fmt::format("{:?}", DhtError(io)), "Io(" + io.debug() + ")");
  EXPECT_EQ(fmt::format("{}", DhtError::backend("Invalid bootstrap address: x")), "Invalid bootstrap address: x");
}

}  // namespace
