#pragma once
// `DriftStream`: the handle that creation returns. It owns the receiving ends of the stream's
// channels until the processor task and the byte-stream adapter take them, the sender of the
// packet channel (cloned into socket tables), the processor's task handle and the record of the
// table the stream is registered in. Dropping the handle releases the stream.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "driftsock/error.hpp"
#include "driftsock/native/socket_handle.hpp"
#include "driftsock/native/stream/state.hpp"
#include "driftsock/native/stream_table.hpp"
#include "driftsock/settings.hpp"
#include "rt/task.hpp"

namespace driftsock::native::stream {

using DataReceiver = rt::UnboundedReceiver<Delivery>;
using EndReceiver = rt::OneshotReceiver<Unit>;

class DriftStream {
 public:
  DriftStream(std::uint32_t local_id, SharedState state, EndReceiver end_rx, PacketSink packet_tx,
              PacketInbox packet_rx, DataReceiver data_rx);
  DriftStream(DriftStream&&) noexcept;
  DriftStream& operator=(DriftStream&&) noexcept;
  DriftStream(const DriftStream&) = delete;
  DriftStream& operator=(const DriftStream&) = delete;
  // `native::stream::handle::release`.
  ~DriftStream();

  std::uint32_t local_id() const noexcept;
  const SharedState& state() const noexcept;

  // The packet sender; absent once the stream has been consumed.
  const std::optional<PacketSink>& packet_sender() const noexcept;
  std::optional<PacketSink> take_packet_sender();
  // The packet receiver, until the processor start takes it.
  std::optional<PacketInbox> take_packet_receiver();
  bool has_packet_receiver() const;
  std::optional<DataReceiver> take_data_receiver();
  std::optional<EndReceiver> take_end_receiver();

  // The processor task's handle; storing one releases an earlier one without aborting it.
  void set_processor(rt::TaskHandle<void> task);
  std::optional<rt::TaskHandle<void>> take_processor();

  // The stream table this stream is registered in.
  std::shared_ptr<StreamTable> registration() const;
  void set_registration(std::shared_ptr<StreamTable> table);
  std::shared_ptr<StreamTable> take_registration();

 private:
  struct Inner;
  void release() noexcept;
  std::unique_ptr<Inner> in_;
};

}  // namespace driftsock::native::stream

namespace driftsock::native::stream::handle {

// Builds the state with its initial values and the handle around it, on `clock`, with
// `settings` (null: the process's switches, each read when first needed) and drawing from
// `random` (null: the process's secure source).
DriftStream build(std::uint32_t local_id, rt::Clock clock = {}, const Settings* settings = nullptr,
                  std::shared_ptr<rt::Random> random = nullptr);

// Refuses a stream registered on another socket's table ("stream registered on another socket").
std::expected<void, IoError> check_same_socket(const DriftStream& h, const DriftSocket& s);

// Whether the stream waits with a firewall hook registered on a table other than this socket's.
bool registered_elsewhere(const DriftStream& h, const DriftSocket& s);

}  // namespace driftsock::native::stream::handle
