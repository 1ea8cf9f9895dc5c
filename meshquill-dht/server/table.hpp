#pragma once
// The handshake table of a server: one entry per distinct handshake request, in arrival order,
// with the map from request bytes to entry that answers repeats, and the punch records kept for
// relayed clients. Plain data with `now` passed in; the actor owns it and drives it from its tick.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "meshquill-dht/server/types.hpp"

namespace meshquill_dht::server {

struct HandshakeEntry {
  std::optional<HandshakeSlot> slot;
  std::string request_key;  // the repeat map's key, removed with the entry
  std::optional<std::vector<uint8_t>> cached_reply;
  rt::TimePoint created{};
  std::optional<rt::TimePoint> probe_deadline;   // present while the slot waits for its client
  std::optional<rt::TimePoint> linger_deadline;  // when the entry goes
  std::optional<driftsock::DriftSocket> reply_socket;
};

// A slot released by expiry, with what the log says about it.
struct ExpiredSlot {
  HandshakeSlot slot;
  bool punch_still_running = false;
};

class HandshakeTable {
 public:
  HandshakeTable();

  // The entry that answers these request bytes, if it is still in the table.
  HandshakeEntry* find_repeat(std::span<const uint8_t> request);
  // A new entry for these bytes (the map's key now names it); returns its id.
  uint64_t insert(std::span<const uint8_t> request, rt::TimePoint now);
  HandshakeEntry* find(uint64_t id);

  // Takes the waiting slot out of an entry: the probe deadline is cleared, the slot's relay task
  // stopped, and the entry lingers from `now`. None when the entry is gone or holds no slot.
  std::optional<HandshakeSlot> take_slot(uint64_t id, rt::TimePoint now);

  // One tick: slots whose probe deadline has passed are taken out (their entries linger), then
  // entries whose linger deadline has passed are removed (a slot still in one is released too);
  // relay punch states past their deadline go as well. Returns the released slots in id order.
  std::vector<ExpiredSlot> expire(rt::TimePoint now);
  // Everything out: entries, keys, relay punch states. The id counter keeps counting.
  std::vector<HandshakeSlot> drain();

  // Keeps a relayed client's punch record until `deadline`, replacing one stored under the id.
  void put_relay_punch(uint64_t id, std::unique_ptr<PunchState> punch, rt::TimePoint deadline);
  void remove_relay_punch(uint64_t id);
  // Moves a relay punch state's deadline to `deadline` when that is later.
  void extend_relay_punch(uint64_t id, rt::TimePoint deadline);
  PunchState* relay_punch(uint64_t id);

  // Entries that hold a waiting slot, plus relay punch states.
  std::size_t waiting() const;
  std::size_t size() const { return entries_.size(); }
  uint64_t next_id() const { return next_id_; }

 private:
  struct KeyHash {
    std::array<uint8_t, 16> key{};
    std::size_t operator()(const std::string& bytes) const noexcept;
  };
  std::unordered_map<std::string, uint64_t, KeyHash> repeat_;
  std::map<uint64_t, HandshakeEntry> entries_;
  std::map<uint64_t, std::pair<std::unique_ptr<PunchState>, rt::TimePoint>> relay_punch_;
  uint64_t next_id_ = 0;
};

}  // namespace meshquill_dht::server
