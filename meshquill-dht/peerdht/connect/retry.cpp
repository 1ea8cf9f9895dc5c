/*
 * Turns a relay source into the ordered list of keys to try, and logs an attempt on one of them
 * that was aborted. The result can be empty, so a caller must cope with having no key.
 */
#include "meshquill-dht/peerdht/connect/retry.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "diag/diag.hpp"

namespace meshquill_dht::peerdht::connect::retry {

std::vector<Bytes32> relay_key_order(const RelayThrough& source, uint32_t start) {
  std::vector<Bytes32> out;
  if (const auto* one = std::get_if<RelayThrough::Fixed>(&source.value)) {
    out.push_back(one->key);
  } else if (const auto* callback = std::get_if<RelayThrough::Callback>(&source.value)) {
    // The holder and then what it holds are tested before the call, so an unset callback gives an
    // empty list.
    if (callback->choose && *callback->choose) {
      if (auto key = (*callback->choose)()) out.push_back(*key);
    }
  } else {
    const auto& keys = std::get<RelayThrough::List>(source.value).keys;
    const size_t n = keys.size();
    if (n == 0) return out;
    // The empty list has returned by now, so the modulo cannot divide by zero. With three keys and
    // start 5, first is 2 and the walk visits indexes 2, 0, 1.
    const size_t first = start % n;
    for (size_t i = 0; i < n; ++i) {
      const Bytes32& key = keys[(first + i) % n];
      if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
    }
  }
  return out;
}

void log_own_relay_aborted(size_t attempt, size_t of, const std::optional<RelayPick>& relay) {
  std::string key;
  // Eight bytes give a prefix of 16 hex digits; without a relay the field is logged as an empty
  // string.
  if (relay) {
    for (size_t i = 0; i < 8; ++i) key += fmt::format("{:02x}", relay->public_key[i]);
  }
  DIAG_DEBUG("meshquill_dht::peerdht::connect_retry", "connect: own relay aborted, next key",
             diag::f("attempt", attempt), diag::f("of", of), diag::f("relay", key));
}

}  // namespace meshquill_dht::peerdht::connect::retry
