#include "meshquill-dht/rpc/nat_window.hpp"

namespace meshquill_dht::rpc::nat_window {

namespace {

// Agreement needed for a verdict: early samples must all agree; a fuller window allows a few
// outliers (up to 3 of 16).
uint32_t threshold_for(uint32_t samples) {
  const uint32_t slack = samples < 4 ? 0 : samples < 8 ? 1 : samples < 12 ? 2 : 3;
  return samples - slack;
}

}  // namespace

void NatWindow::add_sample(std::string_view host, uint16_t port) {
  // Both lookups see the ring as it was before this observation.
  const uint32_t a = find_recent(host, port, KIND_ADDRESS);
  const uint32_t h = find_recent(host, 0, KIND_HOST);

  if (ring_.size() < RING_SLOTS) {
    ++sample_count_;
    threshold_ = threshold_for(sample_count_);
    ring_.push_back(a);
    ring_.push_back(h);
  } else {
    if (cursor_ == RING_SLOTS) cursor_ = 0;
    --entries_[ring_[cursor_]].hits;
    ring_[cursor_] = a;
    --entries_[ring_[cursor_ + 1]].hits;
    ring_[cursor_ + 1] = h;
  }
  cursor_ += 2;

  // On a tie the entry that led before keeps the lead.
  if (!leading_address_ || entries_[*leading_address_].hits < entries_[a].hits) leading_address_ = a;
  if (!leading_host_ || entries_[*leading_host_].hits < entries_[h].hits) leading_host_ = h;

  const auto& lead_addr = entries_[*leading_address_];
  const auto& lead_host = entries_[*leading_host_];
  if (lead_addr.hits >= threshold_) {
    top_host_ = lead_addr.text;
    top_port_ = lead_addr.port;
  } else if (lead_host.hits >= threshold_) {
    top_host_ = lead_host.text;
    top_port_ = 0;
  } else {
    top_host_.reset();
    top_port_ = 0;
  }
}

uint32_t NatWindow::find_recent(std::string_view text, uint16_t port, uint32_t kind) {
  for (uint32_t back = 0; back < 4; ++back) {
    const uint32_t pos = (cursor_ + 2 * RING_SLOTS - kind - 2 * back) % RING_SLOTS;
    if (pos >= ring_.size()) break;
    auto& entry = entries_[ring_[pos]];
    if (entry.port == port && entry.text == text) {
      ++entry.hits;
      return ring_[pos];
    }
  }
  return insert_entry(text, port);
}

uint32_t NatWindow::insert_entry(std::string_view text, uint16_t port) {
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].hits != 0 || leading_address_ == i || leading_host_ == i) continue;
    entries_[i] = NatWindowEntry{std::string(text), 1, port};
    return i;
  }
  entries_.push_back(NatWindowEntry{std::string(text), 1, port});
  return uint32_t(entries_.size() - 1);
}

}  // namespace meshquill_dht::rpc::nat_window
