/*
 * Scans the flags cyclically from a random start: with three flags and start 2, it checks 2, 0, 1.
 */
#include "dht/check_order.hpp"

namespace dht {

std::optional<std::size_t> first_ready(std::initializer_list<bool> ready, rt::Random& random) {
  const std::size_t n = ready.size();
  const std::size_t start = random.below(static_cast<std::uint32_t>(n));
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    if (ready.begin()[i]) return i;
  }
  return std::nullopt;
}

}  // namespace dht
