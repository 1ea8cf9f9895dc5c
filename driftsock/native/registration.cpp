#include "driftsock/native/registration.hpp"

#include "driftsock/native/stream_table.hpp"

namespace driftsock::native {

SocketRegistration::SocketRegistration(std::shared_ptr<StreamTable> table, std::weak_ptr<PacketSinkCore> sink,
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
  std::shared_ptr<PacketSinkCore> ours = sink_.lock();
  PacketSink removed;
  if (ours) {
    std::lock_guard lk(table_->mu);
    auto it = table_->map.find(id_);
    if (it != table_->map.end() && it->second == ours) {
      removed = std::move(it->second);
      table_->map.erase(it);
    }
  }
  // the removed sender is released after the table lock
  removed.reset();
  ours.reset();
  table_.reset();
  sink_.reset();
}

}  // namespace driftsock::native
