#pragma once
// A guard for one entry of a socket's stream table. Releasing it removes the entry only when the
// entry still belongs to the same stream's packet channel: an entry that another stream has
// taken since is left alone. The guard does not keep the channel open.

#include <cstdint>
#include <memory>

#include "driftsock/native/stream_table.hpp"

namespace driftsock::native {

class SocketRegistration {
 public:
  SocketRegistration(std::shared_ptr<StreamTable> table, WeakPacketSink sink, std::uint32_t id) noexcept;
  SocketRegistration(SocketRegistration&&) noexcept = default;
  SocketRegistration& operator=(SocketRegistration&& o) noexcept;
  SocketRegistration(const SocketRegistration&) = delete;
  SocketRegistration& operator=(const SocketRegistration&) = delete;
  ~SocketRegistration() { release(); }

  std::uint32_t id() const noexcept { return id_; }
  const std::shared_ptr<StreamTable>& table() const noexcept { return table_; }
  // Removes the entry if it is still ours; afterwards the guard is empty.
  void release() noexcept;

 private:
  std::shared_ptr<StreamTable> table_;
  WeakPacketSink sink_;
  std::uint32_t id_ = 0;
};

}  // namespace driftsock::native
