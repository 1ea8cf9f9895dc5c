#pragma once
// The DHT facade's errors. The package below has many finer kinds; the facade reduces each of
// them to one of a few outcomes that the tunnel and the console act on, with a text that starts
// with an upper-case code ("PEER_NOT_FOUND: Peer not found"). coded_error_message is the one
// place where that reduction happens.

#include <string>

#include "driftsock/error.hpp"
#include "meshquill-dht/debug_form.hpp"
#include "meshquill-dht/error.hpp"

namespace dht {

using driftsock::IoError;

class DhtError {
 public:
  struct Destroyed {};
  struct PeerNotFound {};
  struct ConnectionFailed {
    std::string text;
  };
  struct HolepunchAborted {};
  using Io = IoError;  // an operating-system I/O error, printed as it is
  struct Backend {
    std::string text;  // printed exactly
  };
  MESHQUILL_DHT_ERROR_VARIANTS(DhtError, Destroyed, PeerNotFound, ConnectionFailed, HolepunchAborted,
                               IoError, Backend)

  static DhtError backend(std::string text) { return DhtError(Backend{std::move(text)}); }
  // A coded text: the code, a colon, a blank and the message.
  static DhtError coded(std::string_view code, std::string_view message);
};

// Total: every package error gives exactly one facade error.
DhtError coded_error_message(meshquill_dht::PeerDhtError error);

}  // namespace dht

MESHQUILL_DHT_FORMATTER(dht::DhtError);
