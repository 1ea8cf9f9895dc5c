#pragma once
// The transport's runtime handle, and socket and stream creation for the layers above; the
// process's stream-id source.

#include <cstdint>
#include <expected>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "driftsock/error.hpp"
#include "driftsock/native/socket_handle.hpp"
#include "driftsock/native/stream/handle.hpp"
#include "driftsock/settings.hpp"
#include "rt/clock.hpp"
#include "rt/random.hpp"

namespace driftsock::native::runtime {

// `DriftRuntime`: where the transport's sockets and streams run (an executor of the task
// runtime, whose clock they read) and the settings they take. Shared by reference count; copies
// share one record.
class DriftRuntime {
 public:
  // `random` none: the process's secure source. The settings are the caller's to give: the
  // program reads the environment once at start-up, and nothing below it reads it again.
  explicit DriftRuntime(asio::any_io_executor ex, Settings settings, std::shared_ptr<rt::Random> random = nullptr);

  const asio::any_io_executor& executor() const noexcept;
  rt::Clock clock() const noexcept;
  const Settings& settings() const noexcept;
  rt::Random& random() const noexcept;
  const std::shared_ptr<rt::Random>& random_source() const noexcept;  // none: the secure source
  // A fresh local stream id: the first drawn from the runtime's random source, each next one
  // counting up by one.
  std::uint32_t next_stream_id() const;

 private:
  struct Shared;
  std::shared_ptr<const Shared> s_;
};

// A new, unbound socket of the runtime (as `native::socket::create`); cannot fail.
DriftSocket create_socket(const DriftRuntime& rt);

// A new, unattached stream with the given local id, on the runtime's clock and with its
// settings. Touches no socket and sends nothing. Fails with RuntimeGone once the runtime has
// stopped.
std::expected<stream::DriftStream, DriftError> create_stream(const DriftRuntime& rt, std::uint32_t local_id);

// As above with the process's settings and the steady clock; the stream takes its socket's clock
// when it is attached.
stream::DriftStream create_stream(std::uint32_t local_id);

// A fresh local stream id: the process starts from a value drawn from the secure random source
// and counts up by one from there.
std::uint32_t next_stream_id();

}  // namespace driftsock::native::runtime

namespace driftsock::native {
using runtime::DriftRuntime;
}  // namespace driftsock::native
