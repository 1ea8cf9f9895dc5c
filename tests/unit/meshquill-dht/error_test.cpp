/*
 * Pins the two text forms of the library's error types, the display message and the debug form,
 * along with some kind numbers. The first test turns each error into a row of strings, and one
 * loop compares produced with expected text. The second test calls message() directly and, for
 * PeerDhtError, also checks the numeric kind. Nested errors are built from the inside out, so
 * those rows also exercise the conversions from an inner error to its wrapper.
 */
#include "meshquill-dht/error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace meshquill_dht;

// Holds only text, so errors of unrelated types can share one array. name labels a failure; the
// other four are two pairs, produced and expected, each as message then debug.
struct TextCase {
  const char* name;
  std::string message;
  std::string debug;
  std::string expected_message;
  std::string expected_debug;
};

// Works for any error type that fmt can print with both specs. Both strings are made before the
// call returns, so the row keeps no reference to the temporary error passed in.
template <typename E>
TextCase texts(const char* name, const E& e, std::string message, std::string debug) {
  // {} selects the display text and {:?} the debug text. The braces fill TextCase by position, so
  // this order must follow the order of its fields.
  return {name, fmt::format("{}", e), fmt::format("{:?}", e), std::move(message), std::move(debug)};
}

TEST(ErrorKinds, DisplayAndDebugTexts) {
  const NodeError io_lock = DhtIoError{DhtIoError::LockPoisoned{}};
  // Each wrapper puts its own prefix before the inner message, while debug nests variant names:
  // PeerDhtError over NoiseWrapError over NoiseError reads "noise wrap error: " + "noise handshake
  // failed: " + "decryption failed", and NoiseWrap(Noise(DecryptionFailed)) in debug. Debug also
  // names the fields of struct-like variants and quotes and escapes strings, which display leaves
  // bare. SecretStreamError and SecretstreamError are two types that differ by one capital; the
  // first wraps the second. The secret stream I/O row takes its inner debug text from IoError's
  // debug(), so it tests only the nesting around it.
  const TextCase cases[] = {
      texts("nested node, I/O, lock", PeerDhtError{io_lock},
            "DHT error: IO error: routing table lock poisoned", "Node(Io(LockPoisoned))"),
      texts("not complete alone", NoiseWrapError{NoiseWrapError::NotComplete{}},
            "handshake not yet complete", "NotComplete"),
      texts("not complete wrapped", PeerDhtError{NoiseWrapError{NoiseWrapError::NotComplete{}}},
            "noise wrap error: handshake not yet complete", "NoiseWrap(NotComplete)"),
      texts("noise decryption through the wrapper",
            PeerDhtError{NoiseWrapError{NoiseError{NoiseError::DecryptionFailed{}}}},
            "noise wrap error: noise handshake failed: decryption failed",
            "NoiseWrap(Noise(DecryptionFailed))"),
      texts("payload encoding", NoiseWrapError{EncodingError{EncodingError::OutOfBounds{32, 3}}},
            "payload encoding failed: out of bounds: need 32 bytes, have 3",
            "PayloadEncoding(OutOfBounds { need: 32, have: 3 })"),
      texts("message too large", SecretStreamError{SecretStreamError::MessageTooLarge{16777216}},
            "message too large: 16777216 bytes exceeds maximum 16777215",
            "MessageTooLarge { len: 16777216 }"),
      texts("invalid id header", SecretStreamError{SecretStreamError::InvalidIdHeader{56, 55}},
            "invalid ID header: expected 56 bytes, got 55", "InvalidIdHeader { expected: 56, got: 55 }"),
      texts("secretstream decryption", SecretStreamError{SecretstreamError{SecretstreamError::DecryptionFailed{}}},
            "secretstream decryption failed: decryption failed", "Decrypt(DecryptionFailed)"),
      texts("noise in the secret stream", SecretStreamError{NoiseError{NoiseError::DecryptionFailed{}}},
            "noise handshake failed: decryption failed", "Noise(DecryptionFailed)"),
      texts("secret stream I/O",
            PeerDhtError{SecretStreamError{IoError(driftsock::IoKind::ConnectionReset,
                                                   "Drift stream destroyed by peer")}},
            "secret stream error: I/O error: Drift stream destroyed by peer",
            "SecretStream(Io(" + IoError(driftsock::IoKind::ConnectionReset,
                                         "Drift stream destroyed by peer").debug() + "))"),
      texts("channel not found", ChanmuxError{ChanmuxError::ChannelNotFound{3}},
            "channel not found: local_id=3", "ChannelNotFound { local_id: 3 }"),
      texts("invalid frame", ChanmuxError{ChanmuxError::InvalidFrame{"bad \"type\""}},
            "invalid frame: bad \"type\"", "InvalidFrame(\"bad \\\"type\\\"\")"),
      texts("relay over chanmux", PeerDhtError{RelayPairClientError{ChanmuxError{ChanmuxError::StreamClosed{}}}},
            "relay error: chanmux error: stream closed", "Relay(Chanmux(StreamClosed))"),
      texts("relay already pairing", RelayPairClientError{RelayPairClientError::AlreadyPairing{}},
            "already pairing with this token", "AlreadyPairing"),
      texts("drift through the DHT I/O", NodeError{DhtIoError{DriftError::uv(-4)}},
            "IO error: UDP error: transport error code: -4", "Io(Drift(Uv(-4)))"),
      texts("drift at the top", PeerDhtError{DriftError::stream_closed()},
            "Drift error: stream closed", "Drift(StreamClosed)"),
      texts("address parse", DhtIoError{AddrParseError{}},
            "address parse error: invalid socket address syntax", "AddrParse(AddrParseError(Socket))"),
      texts("request failed", NodeError{NodeError::RequestFailed{"timeout"}},
            "request failed: timeout", "RequestFailed(\"timeout\")"),
      texts("handshake failed", PeerDhtError{PeerDhtError::HandshakeFailed{"refused"}},
            "handshake failed: refused", "HandshakeFailed(\"refused\")"),
      texts("stream establishment", PeerDhtError{PeerDhtError::StreamEstablishment{"no route"}},
            "stream establishment failed: no route", "StreamEstablishment(\"no route\")"),
      texts("router encoding", RouterError{EncodingError{EncodingError::ArrayTooLarge{1048577}}},
            "encoding error: array too large: 1048577 elements (max 1048576)",
            "Encoding(ArrayTooLarge(1048577))"),
      texts("secure payload", PeerDhtError{SecurePayloadError{SecurePayloadError::BufferTooShort{}}},
            "secure payload error: buffer too short for encrypted payload",
            "SecurePayload(BufferTooShort)"),
      texts("too few nodes", PeerDhtError{PeerDhtError::TooFewNodes{}}, "Too few nodes responded",
            "TooFewNodes"),
  };
  for (const auto& c : cases) {
    // All rows share the two assertions below, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message, c.expected_message);
    EXPECT_EQ(c.debug, c.expected_debug);
  }
}

// Every unit variant's text, and the kind numbers (declaration order).
TEST(ErrorKinds, UnitVariantTextsInOrder) {
  using P = PeerDhtError;
  // Each position in this list is matched by the same index in peer_kinds below, so a new row
  // needs a number there too.
  const std::vector<std::pair<PeerDhtError, const char*>> peer = {
      {P::Destroyed{}, "node destroyed"},           {P::InvalidSignature{}, "invalid signature"},
      {P::InvalidHash{}, "invalid hash"},           {P::ChannelClosed{}, "channel closed"},
      {P::PeerNotFound{}, "peer not found"},        {P::NoRelayNodes{}, "no relay nodes available"},
      {P::HolepunchFailed{}, "holepunch failed"},   {P::HolepunchAborted{}, "holepunch aborted"},
      {P::FirewallRejected{}, "firewall rejected"}, {P::AlreadyListening{}, "server is already listening"},
      {P::ServerClosed{}, "server closed"},         {P::RelayAborted{}, "relay aborted"},
  };
  // Kind numbers count all variants in declaration order, so they skip wherever one isn't listed
  // here: HolepunchFailed has index 6 but kind 13. Inserting or moving a variant ahead of one of
  // these shifts its number and breaks this test.
  const size_t peer_kinds[] = {6, 7, 8, 9, 10, 11, 13, 14, 15, 20, 21, 22};
  for (size_t i = 0; i < peer.size(); ++i) {
    EXPECT_EQ(peer[i].first.message(), peer[i].second);
    // The free function has to agree with the member function word for word.
    EXPECT_EQ(meshquill_dht::error::display_peerdht_error(peer[i].first), peer[i].second);
    EXPECT_EQ(peer[i].first.kind(), peer_kinds[i]);
  }

  const std::vector<std::pair<NodeError, const char*>> node = {
      {NodeError::Destroyed{}, "node destroyed"},
      {NodeError::ChannelClosed{}, "command channel closed"},
      {NodeError::BootstrapFailed{}, "bootstrap failed"},
      {NodeError::Suspended{}, "node suspended"},
  };
  for (const auto& [e, text] : node) EXPECT_EQ(e.message(), text);
  // Suspended is the fourth row above yet has kind 5, so the row position isn't the kind.
  EXPECT_EQ(NodeError{NodeError::Suspended{}}.kind(), 5u);

  // message() runs while the array is built, which lets different error types sit together as
  // strings. The wrapper chooses the prefix: a NoiseError gives "noise error: " inside
  // PeerDhtError but "noise handshake failed: " inside SecretStreamError, and an EncodingError
  // gives "encoding error: " in RouterError but "payload encoding failed: " in NoiseWrapError.
  const std::pair<std::string, const char*> others[] = {
      {NoiseError{NoiseError::InvalidPublicKey{}}.message(), "invalid public key"},
      {NoiseError{NoiseError::HandshakeComplete{}}.message(), "handshake already complete"},
      {NoiseError{NoiseError::UnexpectedState{}}.message(), "unexpected handshake state"},
      {SecretstreamError{SecretstreamError::CiphertextTooShort{}}.message(), "ciphertext too short"},
      {SecretStreamError{SecretStreamError::HandshakeIncomplete{}}.message(), "handshake did not complete"},
      {SecretStreamError{SecretStreamError::UnexpectedEof{}}.message(), "unexpected EOF during handshake"},
      {SecretStreamError{SecretStreamError::StreamIdMismatch{}}.message(),
       "stream ID mismatch: remote peer sent wrong identity"},
      {ChanmuxError{ChanmuxError::ChannelClosed{}}.message(), "channel closed"},
      {ChanmuxError{ChanmuxError::Internal{"x"}}.message(), "internal error: x"},
      {RelayPairClientError{RelayPairClientError::ChannelClosedBeforePairResponse{}}.message(),
       "channel closed before pair response"},
      {RelayPairClientError{RelayPairClientError::Destroyed{}}.message(), "relay client destroyed"},
      {RelayPairClientError{EncodingError{EncodingError::InvalidIpFamily{9}}}.message(),
       "encoding error: invalid IP family: 9"},
      {RouterError{RouterError::BadHandshakeReply{}}.message(), "bad handshake reply"},
      {RouterError{RouterError::BadHolepunchReply{}}.message(), "bad holepunch reply"},
      {SecurePayloadError{SecurePayloadError::EncryptionFailed{}}.message(), "encryption failed"},
      {SecurePayloadError{SecurePayloadError::DecryptionFailed{}}.message(), "decryption failed"},
      {PeerDhtError{EncodingError{EncodingError::OutOfBounds{1, 0}}}.message(),
       "encoding error: out of bounds: need 1 bytes, have 0"},
      {PeerDhtError{NoiseError{NoiseError::InvalidPublicKey{}}}.message(), "noise error: invalid public key"},
      {PeerDhtError{RouterError{RouterError::BadHolepunchReply{}}}.message(),
       "router error: bad holepunch reply"},
  };
  for (const auto& [message, text] : others) EXPECT_EQ(message, text);
}

}  // namespace
