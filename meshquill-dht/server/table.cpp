/*
 * Keeps the server's handshakes and relay punch records under numeric ids. Two maps work as a
 * pair: `repeat_` leads from request bytes to an id and `entries_` from the id to the entry, so a
 * change to one must keep the other in step. A slot leaves through take_slot, expire or drain;
 * after the first two its entry lingers, so repeats still find it. There is no lock, so calls must
 * not overlap.
 */
#include "meshquill-dht/server/table.hpp"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "rt/random.hpp"

namespace meshquill_dht::server {

std::size_t HandshakeTable::KeyHash::operator()(const std::string& bytes) const noexcept {
  // Keyed: the request bytes come from the network.
  uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), key.data());
  std::size_t h = 0;
  // Copies as many hash bytes as size_t holds, which must not exceed crypto_shorthash_BYTES: all 8
  // on a 64-bit platform, the first 4 on a 32-bit one.
  std::memcpy(&h, out, sizeof h);
  return h;
}

HandshakeTable::HandshakeTable() : repeat_(0, KeyHash{}) {
  KeyHash hash;
  rt::secure_random().fill(hash.key);
  // A map's hasher cannot be changed in place, so a map built with the random key replaces the one
  // from the initializer.
  repeat_ = std::unordered_map<std::string, uint64_t, KeyHash>(0, hash);
}

namespace {
std::string key_of(std::span<const uint8_t> request) {
  return std::string(reinterpret_cast<const char*>(request.data()), request.size());
}
}  // namespace

HandshakeEntry* HandshakeTable::find_repeat(std::span<const uint8_t> request) {
  auto it = repeat_.find(key_of(request));
  if (it == repeat_.end()) return nullptr;
  return find(it->second);
}

uint64_t HandshakeTable::insert(std::span<const uint8_t> request, rt::TimePoint now) {
  const uint64_t id = next_id_++;
  std::string key = key_of(request);
  repeat_[key] = id;
  // Neither deadline is set yet, and expire passes over such an entry until one is.
  HandshakeEntry entry;
  entry.request_key = std::move(key);
  entry.created = now;
  entries_.insert_or_assign(id, std::move(entry));
  return id;
}

// The pointer stays valid while other entries come and go, until this entry is removed.
HandshakeEntry* HandshakeTable::find(uint64_t id) {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<HandshakeSlot> HandshakeTable::take_slot(uint64_t id, rt::TimePoint now) {
  HandshakeEntry* entry = find(id);
  if (!entry || !entry->slot) return std::nullopt;
  entry->probe_deadline.reset();
  // Moving from an optional leaves it engaged; the exchange empties it, so a second take finds
  // nothing.
  std::optional<HandshakeSlot> slot = std::exchange(entry->slot, std::nullopt);
  slot->pending.reset();  // the relay attempt is no longer needed
  entry->linger_deadline = now + LINGER;
  return slot;
}

std::vector<ExpiredSlot> HandshakeTable::expire(rt::TimePoint now) {
  std::vector<ExpiredSlot> out;
  auto release = [&](HandshakeSlot slot) {
    const bool running = slot.punch && slot.punch->punch_running();
    out.push_back(ExpiredSlot{std::move(slot), running});
  };
  for (auto& [id, entry] : entries_) {
    if (!entry.probe_deadline || *entry.probe_deadline > now) continue;
    entry.probe_deadline.reset();
    // With LINGER at 10 s, a probe deadline of 100 s met by a tick at 103 s gives a linger
    // deadline of 113 s, so the loop below leaves the entry alone in this tick.
    entry.linger_deadline = now + LINGER;
    if (entry.slot) release(std::move(*std::exchange(entry.slot, std::nullopt)));
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second.linger_deadline || *it->second.linger_deadline > now) {
      ++it;
      continue;
    }
    // The key may already name a newer entry. If ids 3 and 7 had the same bytes, the key says 7
    // and must survive the removal of 3.
    if (auto r = repeat_.find(it->second.request_key); r != repeat_.end() && r->second == it->first) repeat_.erase(r);
    if (it->second.slot) release(std::move(*it->second.slot));
    it = entries_.erase(it);
  }
  for (auto it = relay_punch_.begin(); it != relay_punch_.end();) {
    if (it->second.second <= now) it = relay_punch_.erase(it);
    else ++it;
  }
  return out;
}

std::vector<HandshakeSlot> HandshakeTable::drain() {
  std::vector<HandshakeSlot> slots;
  repeat_.clear();
  auto entries = std::exchange(entries_, {});
  for (auto& [id, entry] : entries)
    if (entry.slot) slots.push_back(std::move(*entry.slot));
  relay_punch_.clear();
  return slots;
}

void HandshakeTable::put_relay_punch(uint64_t id, std::unique_ptr<PunchState> punch, rt::TimePoint deadline) {
  relay_punch_.insert_or_assign(id, std::make_pair(std::move(punch), deadline));
}

void HandshakeTable::remove_relay_punch(uint64_t id) { relay_punch_.erase(id); }

void HandshakeTable::extend_relay_punch(uint64_t id, rt::TimePoint deadline) {
  auto it = relay_punch_.find(id);
  // Never shortens: with 20 s stored, 15 s changes nothing and 25 s replaces it. An unknown id is
  // ignored.
  if (it != relay_punch_.end()) it->second.second = std::max(it->second.second, deadline);
}

PunchState* HandshakeTable::relay_punch(uint64_t id) {
  auto it = relay_punch_.find(id);
  return it == relay_punch_.end() ? nullptr : it->second.first.get();
}

// Lingering entries without a slot do not count: three entries, one of them lingering, and two
// relay punches give 4.
std::size_t HandshakeTable::waiting() const {
  std::size_t n = relay_punch_.size();
  for (const auto& [id, entry] : entries_)
    if (entry.slot) ++n;
  return n;
}

}  // namespace meshquill_dht::server
