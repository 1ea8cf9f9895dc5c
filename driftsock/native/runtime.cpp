#include "driftsock/native/runtime.hpp"

#include <atomic>

#include <sodium.h>

#include "diag/diag.hpp"

namespace driftsock::native::runtime {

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
