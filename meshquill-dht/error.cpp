/*
 * Turns error values into their display and debug texts. Each variant-based kind has a pair of
 * constant arrays, names and texts, and its message() and debug() pass the stored value with that
 * pair to render(). The alternative's index picks the entry, and the type of the alternative
 * decides how its payload is filled in. Wrapped errors are asked for their own text, so a nested
 * error unfolds layer by layer from the outside in. AddrParseError is a plain enum holder and is
 * handled by a switch and a name array instead.
 */
#include "meshquill-dht/error.hpp"

#include <array>
#include <concepts>
#include <string_view>

#include <fmt/format.h>

namespace meshquill_dht {
namespace {

// Per error kind: the variant names and texts, in declaration order. A text's placeholders take
// the variant's payload: a wrapped error's own text, a text field, or the named fields.
struct Table {
  // Both are views without storage of their own; they stay valid because the arrays behind them
  // are namespace-scope constants.
  std::span<const std::string_view> names;
  std::span<const std::string_view> texts;
};

// Matches an alternative that is itself an error kind, by its two text methods rather than by a
// list of types, so a newly wrapped kind needs no change here.
template <typename T>
concept WrappedError = requires(const T& e) {
  { e.message() } -> std::convertible_to<std::string>;
  { e.debug() } -> std::convertible_to<std::string>;
};

// Matches variants whose payload is a string member called text. The member name is what selects
// this path, so renaming it in a variant sends that variant to the text_of and debug_of overloads.
template <typename T>
concept TextVariant = requires(const T& e) {
  { e.text } -> std::convertible_to<std::string_view>;
};

// The text comes from a table at run time, hence fmt::runtime: the compiler can't check the
// placeholders, and one without a matching argument throws fmt::format_error when the error is
// printed. These overloads must stay above render(), because argument-dependent lookup doesn't
// search the unnamed namespace.
std::string text_of(std::string_view text, const SecretStreamError::InvalidIdHeader& e) {
  return fmt::format(fmt::runtime(text), e.expected, e.got);
}
// Doubled braces print as single ones, so expected 32 and got 5 give InvalidIdHeader { expected:
// 32, got: 5 }.
std::string debug_of(std::string_view name, const SecretStreamError::InvalidIdHeader& e) {
  return fmt::format("{} {{ expected: {}, got: {} }}", name, e.expected, e.got);
}
// The second placeholder takes the class limit, not a field: len 16777216 reads "message too
// large: 16777216 bytes exceeds maximum 16777215".
std::string text_of(std::string_view text, const SecretStreamError::MessageTooLarge& e) {
  return fmt::format(fmt::runtime(text), e.len, SecretStreamError::MAX_MESSAGE_LEN);
}
// Only the field is shown here; the limit is a constant of the class and appears just in the
// display text.
std::string debug_of(std::string_view name, const SecretStreamError::MessageTooLarge& e) {
  return fmt::format("{} {{ len: {} }}", name, e.len);
}
std::string text_of(std::string_view text, const ChanmuxError::ChannelNotFound& e) {
  return fmt::format(fmt::runtime(text), e.local_id);
}
std::string debug_of(std::string_view name, const ChanmuxError::ChannelNotFound& e) {
  return fmt::format("{} {{ local_id: {} }}", name, e.local_id);
}

// The text (debug = false) or the debug form of one error value.
template <typename Variant>
std::string render(const Variant& value, const Table& table, bool debug) {
  // A NodeError holding a DhtIoError that holds a default AddrParseError displays as "IO error:
  // address parse error: invalid socket address syntax" and debugs as
  // Io(AddrParse(AddrParseError(Socket))).
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // The index is within the table because the static_assert beside each message() ties the
        // variant's size to the names, and table() ties the texts to the same length. A valueless
        // variant makes std::visit throw before this point.
        const std::string_view name = table.names[value.index()];
        const std::string_view text = table.texts[value.index()];
        if constexpr (WrappedError<V>) {
          return debug ? fmt::format("{}({})", name, v.debug())
                       : fmt::format(fmt::runtime(text), v.message());
        } else if constexpr (TextVariant<V>) {
          // The payload is passed as an argument, never as the format string, so braces inside it
          // print literally. The debug form quotes and escapes it, which keeps line breaks out of
          // diagnostic fields.
          return debug ? fmt::format("{}({})", name, debug_form::quoted(v.text))
                       : fmt::format(fmt::runtime(text), v.text);
        } else if constexpr (std::is_empty_v<V>) {
          // Without a payload the table text is returned as it stands and isn't run through fmt,
          // so doubled braces in it would stay doubled.
          return std::string(debug ? name : text);
        } else {
          // Variants with named fields are resolved by overload. Adding another such variant
          // without both a text_of and a debug_of overload stops the build here.
          return debug ? debug_of(name, v) : text_of(text, v);
        }
      },
      value);
}

// N is deduced from both arrays, so names and texts of different lengths don't compile.
template <size_t N>
constexpr Table table(const std::array<std::string_view, N>& names,
                      const std::array<std::string_view, N>& texts) {
  return Table{names, texts};
}

// In each pair of arrays below, entry i belongs to alternative i of the class's variant. Only the
// lengths are checked: two swapped entries still compile and label the errors wrongly, so reorder
// the variant list, names and texts together.
constexpr std::array<std::string_view, 4> kNoiseNames{"InvalidPublicKey", "DecryptionFailed",
                                                      "HandshakeComplete", "UnexpectedState"};
constexpr std::array<std::string_view, 4> kNoiseTexts{
    "invalid public key", "decryption failed", "handshake already complete",
    "unexpected handshake state"};

// The first two entries carry a placeholder for the wrapped error's message. If it were dropped,
// fmt would ignore the surplus argument and the inner cause would vanish from the text without an
// error.
constexpr std::array<std::string_view, 3> kNoiseWrapNames{"Noise", "PayloadEncoding",
                                                          "NotComplete"};
constexpr std::array<std::string_view, 3> kNoiseWrapTexts{
    "noise handshake failed: {}", "payload encoding failed: {}", "handshake not yet complete"};

constexpr std::array<std::string_view, 2> kSecretstreamNames{"CiphertextTooShort",
                                                             "DecryptionFailed"};
constexpr std::array<std::string_view, 2> kSecretstreamTexts{"ciphertext too short",
                                                             "decryption failed"};

constexpr std::array<std::string_view, 8> kSecretStreamNames{
    "Io",           "Noise",           "Decrypt",          "HandshakeIncomplete",
    "UnexpectedEof", "InvalidIdHeader", "StreamIdMismatch", "MessageTooLarge"};
constexpr std::array<std::string_view, 8> kSecretStreamTexts{
    "I/O error: {}",
    "noise handshake failed: {}",
    "secretstream decryption failed: {}",
    "handshake did not complete",
    "unexpected EOF during handshake",
    "invalid ID header: expected {} bytes, got {}",
    "stream ID mismatch: remote peer sent wrong identity",
    "message too large: {} bytes exceeds maximum {}"};

constexpr std::array<std::string_view, 6> kChanmuxNames{
    "Encoding", "StreamClosed", "InvalidFrame", "ChannelClosed", "ChannelNotFound", "Internal"};
constexpr std::array<std::string_view, 6> kChanmuxTexts{
    "encoding error: {}", "stream closed",                 "invalid frame: {}",
    "channel closed",     "channel not found: local_id={}", "internal error: {}"};

constexpr std::array<std::string_view, 5> kRelayNames{
    "Chanmux", "Encoding", "ChannelClosedBeforePairResponse", "Destroyed", "AlreadyPairing"};
constexpr std::array<std::string_view, 5> kRelayTexts{
    "chanmux error: {}", "encoding error: {}", "channel closed before pair response",
    "relay client destroyed", "already pairing with this token"};

// Names follow the alias in the class, while the text may use other words: a wrapped DriftError
// debugs as Drift(...) but displays with the prefix "UDP error: ".
constexpr std::array<std::string_view, 4> kDhtIoNames{"Drift", "AddrParse", "Encoding",
                                                      "LockPoisoned"};
constexpr std::array<std::string_view, 4> kDhtIoTexts{
    "UDP error: {}", "address parse error: {}", "encoding error: {}",
    "routing table lock poisoned"};

constexpr std::array<std::string_view, 6> kNodeNames{
    "Io", "Destroyed", "ChannelClosed", "BootstrapFailed", "RequestFailed", "Suspended"};
constexpr std::array<std::string_view, 6> kNodeTexts{
    "IO error: {}",     "node destroyed",      "command channel closed",
    "bootstrap failed", "request failed: {}", "node suspended"};

constexpr std::array<std::string_view, 3> kRouterNames{"BadHandshakeReply", "BadHolepunchReply",
                                                       "Encoding"};
constexpr std::array<std::string_view, 3> kRouterTexts{"bad handshake reply", "bad holepunch reply",
                                                       "encoding error: {}"};

constexpr std::array<std::string_view, 4> kSecurePayloadNames{"Encoding", "EncryptionFailed",
                                                              "DecryptionFailed", "BufferTooShort"};
constexpr std::array<std::string_view, 4> kSecurePayloadTexts{
    "encoding error: {}", "encryption failed", "decryption failed",
    "buffer too short for encrypted payload"};

// Entries pair up with the kPeerDhtTexts array by position, for example index 12 is
// HandshakeFailed with "handshake failed: {}" and index 19 is Relay with "relay error: {}".
constexpr std::array<std::string_view, 24> kPeerDhtNames{
    "Node",          "Encoding",        "Noise",           "NoiseWrap",
    "Router",        "SecurePayload",   "Destroyed",       "InvalidSignature",
    "InvalidHash",   "ChannelClosed",   "PeerNotFound",    "NoRelayNodes",
    "HandshakeFailed", "HolepunchFailed", "HolepunchAborted", "FirewallRejected",
    "Drift",         "SecretStream",    "StreamEstablishment", "Relay",
    "AlreadyListening", "ServerClosed", "RelayAborted",    "TooFewNodes"};
constexpr std::array<std::string_view, 24> kPeerDhtTexts{
    "DHT error: {}",
    "encoding error: {}",
    "noise error: {}",
    "noise wrap error: {}",
    "router error: {}",
    "secure payload error: {}",
    "node destroyed",
    "invalid signature",
    "invalid hash",
    "channel closed",
    "peer not found",
    "no relay nodes available",
    "handshake failed: {}",
    "holepunch failed",
    "holepunch aborted",
    "firewall rejected",
    "Drift error: {}",
    "secret stream error: {}",
    "stream establishment failed: {}",
    "relay error: {}",
    "server is already listening",
    "server closed",
    "relay aborted",
    "Too few nodes responded"};

}  // namespace

std::string AddrParseError::message() const {
  switch (kind) {
    case Kind::Ip: return "invalid IP address syntax";
    case Kind::Ipv4: return "invalid IPv4 address syntax";
    case Kind::Ipv6: return "invalid IPv6 address syntax";
    case Kind::Socket: return "invalid socket address syntax";
    case Kind::SocketV4: return "invalid IPv4 socket address syntax";
    case Kind::SocketV6: return "invalid IPv6 socket address syntax";
  }
  // Reached only when kind holds a number outside the enumerators; it gives the same text as the
  // default kind, Socket.
  return "invalid socket address syntax";
}

std::string AddrParseError::debug() const {
  // Must keep the order of the Kind enumerators, since the numeric value is the index.
  static constexpr std::array<std::string_view, 6> kinds{"Ip",     "Ipv4",     "Ipv6",
                                                         "Socket", "SocketV4", "SocketV6"};
  // The modulo keeps a number outside the enum within the array; 7, for instance, prints as Ipv4.
  return fmt::format("AddrParseError({})", kinds[size_t(kind) % kinds.size()]);
}

// Defines both text methods of one class. The prefix is pasted into the array names, so Noise
// selects kNoiseNames and kNoiseTexts. A variant added to the class without a matching name fails
// the assertion.
#define MESHQUILL_DHT_ERROR_TEXTS(Class, prefix)                                                 \
  static_assert(std::variant_size_v<Class::Variant> == k##prefix##Names.size());                 \
  std::string Class::message() const {                                                         \
    return render(value_, table(k##prefix##Names, k##prefix##Texts), false);                   \
  }                                                                                            \
  std::string Class::debug() const {                                                           \
    return render(value_, table(k##prefix##Names, k##prefix##Texts), true);                    \
  }

// The prefix can differ from the class name, and SecretstreamError and SecretStreamError are two
// classes whose tables differ only in the case of one letter.
MESHQUILL_DHT_ERROR_TEXTS(NoiseError, Noise)
MESHQUILL_DHT_ERROR_TEXTS(NoiseWrapError, NoiseWrap)
MESHQUILL_DHT_ERROR_TEXTS(SecretstreamError, Secretstream)
MESHQUILL_DHT_ERROR_TEXTS(SecretStreamError, SecretStream)
MESHQUILL_DHT_ERROR_TEXTS(ChanmuxError, Chanmux)
MESHQUILL_DHT_ERROR_TEXTS(RelayPairClientError, Relay)
MESHQUILL_DHT_ERROR_TEXTS(DhtIoError, DhtIo)
MESHQUILL_DHT_ERROR_TEXTS(NodeError, Node)
MESHQUILL_DHT_ERROR_TEXTS(RouterError, Router)
MESHQUILL_DHT_ERROR_TEXTS(SecurePayloadError, SecurePayload)
MESHQUILL_DHT_ERROR_TEXTS(PeerDhtError, PeerDht)

}  // namespace meshquill_dht
