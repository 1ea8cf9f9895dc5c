#pragma once
// What a node hands to a server listening on it: a PEER_HANDSHAKE or PEER_HOLEPUNCH request that
// the router resolved to "this node", with a one-shot slot for the server's answer. The channel is
// bounded: a server that stops reading makes further requests be declined instead of piling up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "driftsock/driftsock.hpp"
#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/messages.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"

namespace meshquill_dht::peerdht {

// The server's answer: the complete encoded value to pass on, or none to stay silent.
using LocalAnswer = std::optional<std::vector<uint8_t>>;
using LocalAnswerSender = rt::OneshotSender<LocalAnswer>;

// Where a relayed handshake answer leaves from; the server may put a socket in it before
// answering. Shared by the waiting task and the server.
struct ReplySocketSlot {
  std::mutex mutex;
  std::optional<driftsock::DriftSocket> socket;  // guarded by mutex

  void put(driftsock::DriftSocket s) {
    std::lock_guard lk(mutex);
    socket = std::move(s);
  }
  std::optional<driftsock::DriftSocket> take() {
    std::lock_guard lk(mutex);
    return std::exchange(socket, std::nullopt);
  }
};

struct LocalHandshake {
  HandshakeMessage message;
  uint64_t mode = 0;  // inbound: 0, 2 or 3
  Ipv4Peer from;
  std::optional<Ipv4Peer> peer;  // the message's peer address
  std::optional<driftsock::DriftSocket> direct_socket;
  std::shared_ptr<ReplySocketSlot> reply_socket;
  LocalAnswerSender reply;
  std::optional<Bytes32> target;
};

struct LocalHolepunch {
  HolepunchMessage message;  // mode 2
  Ipv4Peer from;
  Ipv4Peer peer;
  LocalAnswerSender reply;
  std::optional<Bytes32> target;
};

using LocalPeerRequest = std::variant<LocalHandshake, LocalHolepunch>;
using LocalServerSender = rt::Sender<LocalPeerRequest>;
using LocalServerReceiver = rt::Receiver<LocalPeerRequest>;

inline constexpr std::size_t LOCAL_SERVER_CAPACITY = 256;
// How long a request handed to the local server waits for its answer before it is treated as
// dropped. Far beyond any real server's reply time.
inline constexpr std::chrono::seconds LOCAL_REPLY_TIMEOUT{30};

inline rt::BoundedChannel<LocalPeerRequest> local_server_channel(std::size_t capacity = LOCAL_SERVER_CAPACITY) {
  return rt::bounded_channel<LocalPeerRequest>(capacity);
}

}  // namespace meshquill_dht::peerdht
