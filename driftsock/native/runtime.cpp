/*
 * Gives out streams, sockets and stream ids, either from a runtime record or from process-wide
 * state. Copies of the handle point at one constant record, so its lazily started id counter is
 * shared and locked. The free id function keeps a separate counter, so the two sequences know
 * nothing of each other.
 */
#include "driftsock/native/runtime.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <sodium.h>

#include "diag/diag.hpp"
#include "driftsock/native/socket.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace driftsock::native::runtime {

struct DriftRuntime::Shared {
  Shared(asio::any_io_executor e, Settings s, std::shared_ptr<rt::Random> r)
      : ex(std::move(e)), clock(rt::clock_of(ex)), settings(std::move(s)), random(std::move(r)) {}
  // Must stay declared before the clock, which is initialized from this member after the argument
  // has been moved away.
  asio::any_io_executor ex;
  rt::Clock clock;
  Settings settings;
  std::shared_ptr<rt::Random> random;
  mutable std::mutex id_mu;
  // Empty until the first id is asked for; mutable because handles see the record as const.
  mutable std::optional<std::uint32_t> next_id;
};

DriftRuntime::DriftRuntime(asio::any_io_executor ex, Settings settings, std::shared_ptr<rt::Random> random)
    : s_(std::make_shared<const Shared>(std::move(ex), std::move(settings), std::move(random))) {}

const std::shared_ptr<rt::Random>& DriftRuntime::random_source() const noexcept { return s_->random; }
rt::Random& DriftRuntime::random() const noexcept { return s_->random ? *s_->random : rt::secure_random(); }

std::uint32_t DriftRuntime::next_stream_id() const {
  std::lock_guard lk(s_->id_mu);
  if (!s_->next_id) s_->next_id = random().u32();
  // Unsigned, so a first draw of 4294967295 is returned as is and the next id is 0.
  return (*s_->next_id)++;
}

const asio::any_io_executor& DriftRuntime::executor() const noexcept { return s_->ex; }
rt::Clock DriftRuntime::clock() const noexcept { return s_->clock; }
const Settings& DriftRuntime::settings() const noexcept { return s_->settings; }

DriftSocket create_socket(const DriftRuntime& rt) { return socket::create(rt.executor()); }

std::expected<stream::DriftStream, DriftError> create_stream(const DriftRuntime& rt, std::uint32_t local_id) {
  if (rt::detail::io_context_of(rt.executor()).stopped()) return std::unexpected(DriftError::runtime_gone());
  DIAG_DEBUG("driftsock::native::runtime", "stream created", diag::f("local_id", local_id));
  return stream::handle::build(local_id, rt.clock(), &rt.settings(), rt.random_source());
}

stream::DriftStream create_stream(std::uint32_t local_id) {
  DIAG_DEBUG("driftsock::native::runtime", "stream created", diag::f("local_id", local_id));
  return stream::handle::build(local_id);
}

std::uint32_t next_stream_id() {
  // Initialized once, even when several threads make the first call together.
  static std::atomic<std::uint32_t> counter{[] {
    if (sodium_init() < 0) return std::uint32_t{1};
    return randombytes_random();
  }()};
  // Relaxed order is enough: the addition is atomic, and no other data is published through the
  // counter.
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace driftsock::native::runtime
