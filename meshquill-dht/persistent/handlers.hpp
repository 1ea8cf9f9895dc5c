#pragma once
// The answers a node gives peers from its stores: FIND_PEER and LOOKUP over the announcements,
// and the puts and gets of mutable and immutable records. Each handler reads the request, works
// on the stores it is lent and says what to answer; it never waits and never sends anything.
// Every refusal comes before the first change to a store.

#include <cstdint>
#include <optional>
#include <vector>

#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/persistent/stores.hpp"

namespace meshquill_dht::persistent {

// What a handler sees of a request: the sender's address and the request's fields.
struct RequestView {
  const Ipv4Peer& from;
  const RpcRequest& request;
};

// What the dispatcher does with a handled request: answer (error 0, optional value), answer an
// error code with no value, or release the request unanswered (the requester gets error 1).
struct RequestOutcome {
  enum class Kind : uint8_t { Answer, Error, Decline };
  Kind kind = Kind::Decline;
  uint64_t error = 0;
  std::optional<std::vector<uint8_t>> value;

  static RequestOutcome answer(std::optional<std::vector<uint8_t>> value = std::nullopt) {
    return {Kind::Answer, 0, std::move(value)};
  }
  static RequestOutcome error_code(uint64_t code) { return {Kind::Error, code, std::nullopt}; }
  static RequestOutcome decline() { return {}; }
  friend bool operator==(const RequestOutcome&, const RequestOutcome&) = default;
};

// Answer codes of MUTABLE_PUT besides 0.
inline constexpr uint64_t ERROR_SEQ_REUSED = 16;  // the held record has the same seq
inline constexpr uint64_t ERROR_SEQ_TOO_LOW = 17; // the held record has a higher seq

// The most peers a LOOKUP answer lists.
inline constexpr size_t LOOKUP_MAX_PEERS = 20;

RequestOutcome on_find_peer(const RequestView& request, NodeStores& stores, Instant now);
RequestOutcome on_lookup(const RequestView& request, NodeStores& stores, Instant now);
RequestOutcome on_mutable_put(const RequestView& request, NodeStores& stores, Instant now);
RequestOutcome on_mutable_get(const RequestView& request, NodeStores& stores, Instant now);
RequestOutcome on_immutable_put(const RequestView& request, NodeStores& stores, Instant now);
RequestOutcome on_immutable_get(const RequestView& request, NodeStores& stores, Instant now);

}  // namespace meshquill_dht::persistent
