/*
 * Reduces the package's errors to the facade's few outcomes and prints them. coded_error_message
 * visits the alternative that is held, passes node errors on to from_node_error and builds a
 * DhtError; message() then gives the text to show and debug() the variant's name with its content.
 * Codes come from two places: message() adds those of the outcomes that have their own variant,
 * while coded() writes the others into a Backend text beforehand.
 */
#include "dht/error.hpp"

#include <fmt/format.h>

namespace dht {

using meshquill_dht::NodeError;
using meshquill_dht::PeerDhtError;

DhtError DhtError::coded(std::string_view code, std::string_view message) {
  // The result is a Backend, so only its text tells one coded error from another: code "SUSPENDED"
  // with message "Suspended" prints as "SUSPENDED: Suspended".
  return backend(fmt::format("{}: {}", code, message));
}

std::string DhtError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Destroyed>) {
          return "NODE_DESTROYED: Node destroyed";
        } else if constexpr (std::is_same_v<V, PeerNotFound>) {
          return "PEER_NOT_FOUND: Peer not found";
        } else if constexpr (std::is_same_v<V, ConnectionFailed>) {
          return fmt::format("PEER_CONNECTION_FAILED: {}", v.text);
        } else if constexpr (std::is_same_v<V, HolepunchAborted>) {
          return "HOLEPUNCH_ABORTED: Holepunch aborted";
        } else if constexpr (std::is_same_v<V, IoError>) {
          return v.message();
        } else {
          return v.text;
        }
      },
      value_);
}

std::string DhtError::debug() const {
  using meshquill_dht::debug_form::quoted;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Destroyed>) {
          return "Destroyed";
        } else if constexpr (std::is_same_v<V, PeerNotFound>) {
          return "PeerNotFound";
        } else if constexpr (std::is_same_v<V, ConnectionFailed>) {
          return fmt::format("ConnectionFailed({})", quoted(v.text));
        } else if constexpr (std::is_same_v<V, HolepunchAborted>) {
          return "HolepunchAborted";
        } else if constexpr (std::is_same_v<V, IoError>) {
          return fmt::format("Io({})", v.debug());
        } else {
          // Backend alone gets here now. A variant added later with a text member would compile
          // and be printed as Backend, so give it its own branch here and in message().
          return fmt::format("Backend({})", quoted(v.text));
        }
      },
      value_);
}

namespace {

constexpr std::string_view kCouldNotConnect = "Could not connect to peer";

DhtError from_node_error(const NodeError& node) {
  // A closed channel counts as a destroyed node, so callers have a single outcome to test for.
  if (node.is<NodeError::Destroyed>() || node.is<NodeError::ChannelClosed>()) return DhtError::Destroyed{};
  if (node.is<NodeError::Suspended>()) return DhtError::coded("SUSPENDED", "Suspended");
  return DhtError::backend(node.message());
}

}  // namespace

DhtError coded_error_message(PeerDhtError error) {
  // The visitor captures the whole error because the fallback branches print error.message(), not
  // something taken from the alternative v.
  return std::visit(
      [&](const auto& v) -> DhtError {
        using V = std::decay_t<decltype(v)>;
        using E = PeerDhtError;
        if constexpr (std::is_same_v<V, NodeError>) {
          return from_node_error(v);
        } else if constexpr (std::is_same_v<V, E::Destroyed> || std::is_same_v<V, E::ChannelClosed>) {
          return DhtError::Destroyed{};
        } else if constexpr (std::is_same_v<V, E::PeerNotFound>) {
          return DhtError::PeerNotFound{};
        } else if constexpr (std::is_same_v<V, E::NoRelayNodes> || std::is_same_v<V, E::FirewallRejected>) {
          // Two different causes share one text, printed as "PEER_CONNECTION_FAILED: Could not
          // connect to peer"; which of them it was is lost here.
          return DhtError::ConnectionFailed{std::string(kCouldNotConnect)};
        } else if constexpr (std::is_same_v<V, E::StreamEstablishment>) {
          return DhtError::ConnectionFailed{v.text};
        } else if constexpr (std::is_same_v<V, E::HolepunchAborted>) {
          return DhtError::HolepunchAborted{};
        } else if constexpr (std::is_same_v<V, E::HolepunchFailed>) {
          return DhtError::coded("CANNOT_HOLEPUNCH", "Cannot holepunch to remote");
        } else if constexpr (std::is_same_v<V, E::HandshakeFailed>) {
          return DhtError::coded("BAD_HANDSHAKE_REPLY", v.text);
        } else if constexpr (std::is_same_v<V, E::AlreadyListening>) {
          return DhtError::coded("ALREADY_LISTENING", "Already listening");
        } else if constexpr (std::is_same_v<V, E::RelayAborted>) {
          return DhtError::coded("RELAY_ABORTED", "Relay aborted");
        } else if constexpr (std::is_same_v<V, E::ServerClosed>) {
          // This text and the next carry no code, so they print without an upper-case prefix.
          return DhtError::backend("Server closed");
        } else if constexpr (std::is_same_v<V, E::TooFewNodes>) {
          return DhtError::backend("Too few nodes responded");
        } else if constexpr (std::is_same_v<V, meshquill_dht::DriftError>) {
          // An I/O error inside the transport error is passed on as IoError, which keeps its kind
          // for callers and its own message; the pointer is null for other transport errors, and
          // those become plain text.
          if (const IoError* io = v.io_error()) return *io;
          return DhtError::backend(error.message());
        } else {
          // Alternatives not named above keep their own message. This branch makes the mapping
          // total, even for a kind the package adds later.
          return DhtError::backend(error.message());
        }
      },
      error.value());
}

}  // namespace dht
