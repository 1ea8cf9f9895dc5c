#pragma once
// The adapter's record, shared by the adapter, its pending operations and its close task. The
// read fields belong to the one task that reads, the write fields to the one task that writes;
// the stream state is reached only under its lock.

#include <cstdint>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "driftsock/native/stream/handle.hpp"
#include "driftsock/native/stream/processor_task.hpp"
#include "driftsock/native/stream/ring.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"

namespace driftsock::native::async_stream {

using stream::Instant;

enum class ReadState : std::uint8_t { Open, Ended, Destroyed };

struct Core {
  stream::SharedState state;
  stream::DataReceiver deliveries;
  std::optional<rt::TaskHandle<void>> processor;
  std::uint32_t local_id = 0;
  asio::any_io_executor ex;
  rt::Clock clock;

  // read side
  std::optional<stream::Delivery> leftover;  // the unread tail of the last delivered buffer
  std::optional<stream::Delivery> stashed;   // taken by a read that had to wait
  bool drained = false;                      // that read found the channel closed and empty
  ReadState read_state = ReadState::Open;
  std::uint64_t taken = 0;
  std::optional<Instant> last_read_poll;
  bool last_read_pending = false;

  // write side
  std::weak_ptr<stream::processor_task::Doorbell> doorbell;  // the processor's, found on the first write
  bool doorbell_looked_up = false;
  stream::Ring<rt::OneshotReceiver<stream::WriteResult>> completions;
  bool shut_down = false;
  bool shutdown_done = false;
  std::optional<Instant> last_write_poll;
  bool last_write_pending = false;
};

// The drop of the adapter: statistics, then a clean, gentle or immediate close.
void drop(Core& c);

}  // namespace driftsock::native::async_stream
