#include "driftsock/native/registration.hpp"

namespace driftsock::native {

SocketRegistration::SocketRegistration(std::shared_ptr<StreamTable> table, WeakPacketSink sink,
                                       std::uint32_t id) noexcept
    : table_(std::move(table)), sink_(std::move(sink)), id_(id) {}

SocketRegistration& SocketRegistration::operator=(SocketRegistration&& o) noexcept {
  if (this != &o) {
    release();
    table_ = std::move(o.table_);
    sink_ = std::move(o.sink_);
    id_ = o.id_;
  }
  return *this;
}

void SocketRegistration::release() noexcept {
  if (!table_) return;
  // Fails when the stream's channel has no senders left; then nothing is removed.
  std::optional<PacketSink> ours = sink_.upgrade();
  std::optional<PacketSink> removed;
  if (ours) {
    std::lock_guard lk(table_->mu);
    auto it = table_->map.find(id_);
    if (it != table_->map.end() && it->second.same_channel(*ours)) {
      removed.emplace(std::move(it->second));
      table_->map.erase(it);
    }
  }
  // the removed sender and our share are released after the table lock
  removed.reset();
  ours.reset();
  table_.reset();
  sink_ = WeakPacketSink();
}

}  // namespace driftsock::native
