#pragma once
// Unsigned arithmetic that stops at the type's bounds instead of wrapping: counters and limits
// fed by the peer or by long-running sums must never turn small by overflowing.

#include <concepts>
#include <limits>
#include <type_traits>

namespace driftsock::native {

template <std::unsigned_integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) noexcept {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

template <std::unsigned_integral T>
constexpr T saturating_sub(T a, std::type_identity_t<T> b) noexcept {
  return a > b ? static_cast<T>(a - b) : T{0};
}

}  // namespace driftsock::native
