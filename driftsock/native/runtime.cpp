#include "driftsock/native/runtime.hpp"

#include <atomic>

#include <sodium.h>

#include "diag/diag.hpp"
#include "driftsock/native/socket.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace driftsock::native::runtime {

struct DriftRuntime::Shared {
  asio::any_io_executor ex;
  rt::Clock clock;
  Settings settings;
};

DriftRuntime::DriftRuntime(asio::any_io_executor ex, Settings settings)
    : s_(std::make_shared<const Shared>(Shared{ex, rt::clock_of(ex), std::move(settings)})) {}

const asio::any_io_executor& DriftRuntime::executor() const noexcept { return s_->ex; }
rt::Clock DriftRuntime::clock() const noexcept { return s_->clock; }
const Settings& DriftRuntime::settings() const noexcept { return s_->settings; }

DriftSocket create_socket(const DriftRuntime& rt) { return socket::create(rt.executor()); }

std::expected<stream::DriftStream, DriftError> create_stream(const DriftRuntime& rt, std::uint32_t local_id) {
  if (rt::detail::io_context_of(rt.executor()).stopped()) return std::unexpected(DriftError::runtime_gone());
  DIAG_DEBUG("driftsock::native::runtime", "stream created", diag::f("local_id", local_id));
  return stream::handle::build(local_id, rt.clock(), &rt.settings());
}

stream::DriftStream create_stream(std::uint32_t local_id) {
  DIAG_DEBUG("driftsock::native::runtime", "stream created", diag::f("local_id", local_id));
  return stream::handle::build(local_id);
}

std::uint32_t next_stream_id() {
  static std::atomic<std::uint32_t> counter{[] {
    if (sodium_init() < 0) return std::uint32_t{1};
    return randombytes_random();
  }()};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace driftsock::native::runtime
