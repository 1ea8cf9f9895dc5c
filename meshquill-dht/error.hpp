#pragma once
// The error kinds of the DHT package. Each layer returns failures as a value of its own kind and
// the outer kinds wrap the inner ones. A kind is a tagged value: the alternative's index is the
// variant's number. Variants that wrap another error hold that error type itself (so an inner
// error converts straight into the outer kind: `PeerDhtError e = node_error;`); their variant
// name is also declared as an alias of the inner type (`PeerDhtError::Node` is `NodeError`).
// Variants with fields or no payload are nested structs.
//
// message(): the text users and logs see (fmt "{}"); a wrapped error's text follows the prefix.
// debug():   the structured form (fmt "{:?}"): `Name`, `Name(inner debug)`, `Name { field: v }`.

#include <cstdint>
#include <string>
#include <variant>

#include "driftsock/error.hpp"
#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/debug_form.hpp"

// GCC 12 with AddressSanitizer reports moves of these nested variants as "maybe uninitialized"
// (a false positive of its middle end); it reports them where the errors are built, so the switch
// has to reach the including file.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_ADDRESS__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace meshquill_dht {

using DriftError = driftsock::DriftError;
using IoError = driftsock::IoError;

// The standard socket-address parse error ("host:port" that is not an address with a port).
struct AddrParseError {
  enum class Kind : uint8_t { Ip, Ipv4, Ipv6, Socket, SocketV4, SocketV6 };
  Kind kind = Kind::Socket;

  std::string message() const;  // "invalid socket address syntax"
  std::string debug() const;    // AddrParseError(Socket)
};

class NoiseError {
 public:
  struct InvalidPublicKey {};
  struct DecryptionFailed {};
  struct HandshakeComplete {};
  struct UnexpectedState {};
  MESHQUILL_DHT_ERROR_VARIANTS(NoiseError, InvalidPublicKey, DecryptionFailed, HandshakeComplete,
                               UnexpectedState)
};

class NoiseWrapError {
 public:
  using Noise = NoiseError;
  using PayloadEncoding = EncodingError;
  struct NotComplete {};
  MESHQUILL_DHT_ERROR_VARIANTS(NoiseWrapError, NoiseError, EncodingError, NotComplete)
};

class SecretstreamError {
 public:
  struct CiphertextTooShort {};
  struct DecryptionFailed {};
  MESHQUILL_DHT_ERROR_VARIANTS(SecretstreamError, CiphertextTooShort, DecryptionFailed)
};

class SecretStreamError {
 public:
  using Io = IoError;
  using Noise = NoiseError;
  using Decrypt = SecretstreamError;
  struct HandshakeIncomplete {};
  struct UnexpectedEof {};
  struct InvalidIdHeader {
    uint64_t expected = 0;
    uint64_t got = 0;
  };
  struct StreamIdMismatch {};
  struct MessageTooLarge {
    uint64_t len = 0;
  };
  static constexpr uint64_t MAX_MESSAGE_LEN = 16777215;

  MESHQUILL_DHT_ERROR_VARIANTS(SecretStreamError, IoError, NoiseError, SecretstreamError,
                               HandshakeIncomplete, UnexpectedEof, InvalidIdHeader,
                               StreamIdMismatch, MessageTooLarge)

  // The I/O error that the byte-stream interface reports for this failure: the given kind, with
  // this error's text.
  IoError to_io_error(driftsock::IoKind kind) const { return IoError(kind, message()); }
};

class ChanmuxError {
 public:
  using Encoding = EncodingError;
  struct StreamClosed {};
  struct InvalidFrame {
    std::string text;
  };
  struct ChannelClosed {};
  struct ChannelNotFound {
    uint64_t local_id = 0;
  };
  struct Internal {
    std::string text;
  };
  MESHQUILL_DHT_ERROR_VARIANTS(ChanmuxError, EncodingError, StreamClosed, InvalidFrame,
                               ChannelClosed, ChannelNotFound, Internal)
};

// The pairing-relay client's error, as the package's top-level kind wraps it.
class RelayPairClientError {
 public:
  using Chanmux = ChanmuxError;
  using Encoding = EncodingError;
  struct ChannelClosedBeforePairResponse {};
  struct Destroyed {};
  struct AlreadyPairing {};
  MESHQUILL_DHT_ERROR_VARIANTS(RelayPairClientError, ChanmuxError, EncodingError,
                               ChannelClosedBeforePairResponse, Destroyed, AlreadyPairing)
};

class DhtIoError {
 public:
  using Drift = DriftError;
  using AddrParse = AddrParseError;
  using Encoding = EncodingError;
  struct LockPoisoned {};
  MESHQUILL_DHT_ERROR_VARIANTS(DhtIoError, DriftError, AddrParseError, EncodingError, LockPoisoned)
};

class NodeError {
 public:
  using Io = DhtIoError;
  struct Destroyed {};
  struct ChannelClosed {};
  struct BootstrapFailed {};
  struct RequestFailed {
    std::string text;
  };
  struct Suspended {};
  MESHQUILL_DHT_ERROR_VARIANTS(NodeError, DhtIoError, Destroyed, ChannelClosed, BootstrapFailed,
                               RequestFailed, Suspended)
};

class RouterError {
 public:
  using Encoding = EncodingError;
  struct BadHandshakeReply {};
  struct BadHolepunchReply {};
  MESHQUILL_DHT_ERROR_VARIANTS(RouterError, BadHandshakeReply, BadHolepunchReply, EncodingError)
};

class SecurePayloadError {
 public:
  using Encoding = EncodingError;
  struct EncryptionFailed {};
  struct DecryptionFailed {};
  struct BufferTooShort {};
  MESHQUILL_DHT_ERROR_VARIANTS(SecurePayloadError, EncodingError, EncryptionFailed,
                               DecryptionFailed, BufferTooShort)
};

// The top-level error of the DHT package.
class PeerDhtError {
 public:
  using Node = NodeError;
  using Encoding = EncodingError;
  using Noise = NoiseError;
  using NoiseWrap = NoiseWrapError;
  using Router = RouterError;
  using SecurePayload = SecurePayloadError;
  struct Destroyed {};
  struct InvalidSignature {};
  struct InvalidHash {};
  struct ChannelClosed {};
  struct PeerNotFound {};
  struct NoRelayNodes {};
  struct HandshakeFailed {
    std::string text;
  };
  struct HolepunchFailed {};
  struct HolepunchAborted {};
  struct FirewallRejected {};
  using Drift = DriftError;
  using SecretStream = SecretStreamError;
  struct StreamEstablishment {
    std::string text;
  };
  using Relay = RelayPairClientError;
  struct AlreadyListening {};
  struct ServerClosed {};
  struct RelayAborted {};
  struct TooFewNodes {};

  MESHQUILL_DHT_ERROR_VARIANTS(PeerDhtError, NodeError, EncodingError, NoiseError, NoiseWrapError,
                               RouterError, SecurePayloadError, Destroyed, InvalidSignature,
                               InvalidHash, ChannelClosed, PeerNotFound, NoRelayNodes,
                               HandshakeFailed, HolepunchFailed, HolepunchAborted,
                               FirewallRejected, DriftError, SecretStreamError,
                               StreamEstablishment, RelayPairClientError, AlreadyListening,
                               ServerClosed, RelayAborted, TooFewNodes)
};

namespace error {
// The display texts of the package's errors, as users and logs see them.
inline std::string display_peerdht_error(const PeerDhtError& e) { return e.message(); }
inline std::string display_secret_stream_error(const SecretStreamError& e) { return e.message(); }
}  // namespace error

}  // namespace meshquill_dht

MESHQUILL_DHT_FORMATTER(meshquill_dht::AddrParseError);
MESHQUILL_DHT_FORMATTER(meshquill_dht::NoiseError);
MESHQUILL_DHT_FORMATTER(meshquill_dht::NoiseWrapError);
MESHQUILL_DHT_FORMATTER(meshquill_dht::SecretstreamError);
MESHQUILL_DHT_FORMATTER(meshquill_dht::SecretStreamError);
MESHQUILL_DHT_FORMATTER(meshquill_dht::ChanmuxError);
MESHQUILL_DHT_FORMATTER(meshquill_dht::RelayPairClientError);
MESHQUILL_DHT_FORMATTER(meshquill_dht::DhtIoError);
MESHQUILL_DHT_FORMATTER(meshquill_dht::NodeError);
MESHQUILL_DHT_FORMATTER(meshquill_dht::RouterError);
MESHQUILL_DHT_FORMATTER(meshquill_dht::SecurePayloadError);
MESHQUILL_DHT_FORMATTER(meshquill_dht::PeerDhtError);
