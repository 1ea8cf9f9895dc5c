/*
 * Random's helpers build each draw on the virtual fill(), so the secure and the seeded source
 * share one decoding: u32() joins four bytes, lowest first, and below() redraws until a value
 * fits.
 */
#include "rt/random.hpp"

#include <sodium.h>

#include <stdexcept>

namespace rt {
namespace {

class SecureRandom final : public Random {
 public:
  SecureRandom() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  }
  void fill(std::span<std::uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
};

}  // namespace

std::uint32_t Random::u32() {
  std::uint8_t b[4];
  fill(b);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

std::uint32_t Random::below(std::uint32_t n) {
  if (n == 0) return 0;
  // Rejects the top values that would favour the low ones.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  // With n = 10 the limit is 4294967290: the six values from there up are drawn again, leaving
  // 429496729 for each remainder.
  for (;;) {
    const std::uint32_t v = u32();
    if (v < limit) return v % n;
  }
}

Random& secure_random() {
  static SecureRandom r;
  return r;
}

void SeededRandom::fill(std::span<std::uint8_t> out) {
  std::lock_guard lk(m_);
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // A request that ends inside a block drops the rest of it, so two 4-byte fills give other
    // bytes than one of 8.
    for (int k = 0; k < 8 && i < out.size(); ++k, ++i) out[i] = static_cast<std::uint8_t>(z >> (8 * k));
  }
}

}  // namespace rt
