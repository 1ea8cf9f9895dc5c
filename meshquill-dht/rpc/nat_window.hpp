#pragma once
// The node's window of the last 16 addresses that other nodes reported seeing its requests come
// from, and the verdict they agree on: a full address (host and port) or, failing that, a host
// alone. No clock and no I/O; the node actor owns it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meshquill_dht::rpc::nat_window {

// One distinct observation: an address (host and port) or a host alone (port 0).
struct NatWindowEntry {
  std::string text;  // dotted IPv4 host
  uint32_t hits = 0;  // ring slots that refer to this entry
  uint16_t port = 0;
};

class NatWindow {
 public:
  static constexpr uint32_t RING_SLOTS = 32;  // two per observation: address, then host
  static constexpr uint32_t OBSERVATIONS = RING_SLOTS / 2;
  static constexpr uint32_t KIND_HOST = 1;
  static constexpr uint32_t KIND_ADDRESS = 2;

  // Records one observation and recomputes the verdict.
  void add_sample(std::string_view host, uint16_t port);

  // The entry that one of the four most recent observations (slots of the given kind) made for
  // exactly (text, port), with one hit more; otherwise a new entry with one hit.
  uint32_t find_recent(std::string_view text, uint16_t port, uint32_t kind);
  // Reuses the first entry that no slot refers to and that is not leading, else appends one.
  uint32_t insert_entry(std::string_view text, uint16_t port);

  // The verdict: the host the samples agree on, and its port when a full address won (else 0).
  const std::optional<std::string>& top_host() const noexcept { return top_host_; }
  uint16_t top_port() const noexcept { return top_port_; }

  std::optional<uint32_t> leading_address() const noexcept { return leading_address_; }
  std::optional<uint32_t> leading_host() const noexcept { return leading_host_; }
  const std::vector<uint32_t>& ring() const noexcept { return ring_; }
  const std::vector<NatWindowEntry>& entries() const noexcept { return entries_; }
  uint32_t cursor() const noexcept { return cursor_; }
  uint32_t sample_count() const noexcept { return sample_count_; }
  uint32_t threshold() const noexcept { return threshold_; }

 private:
  std::optional<uint32_t> leading_address_;
  std::optional<uint32_t> leading_host_;
  std::vector<uint32_t> ring_;
  std::vector<NatWindowEntry> entries_;
  std::optional<std::string> top_host_;
  uint16_t top_port_ = 0;
  uint32_t cursor_ = 0;
  uint32_t sample_count_ = 0;
  uint32_t threshold_ = 0;
};

}  // namespace meshquill_dht::rpc::nat_window

namespace meshquill_dht::rpc {
using nat_window::NatWindow;
using nat_window::NatWindowEntry;
}  // namespace meshquill_dht::rpc
