// Part of the runtime's public API: the random source that is passed down to whatever draws
// random values (stream ids, tokens, nonces, stream headers, the transport's branch order).
//
// The program uses secure_random(), the operating system's secure generator (through libsodium).
// Tests pass a SeededRandom instead, so that a run replays and whole messages can be compared
// with fixed bytes.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

namespace rt {

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::uint32_t u32();
  // Uniform in [0, n); 0 when n is 0.
  std::uint32_t below(std::uint32_t n);
};

// The process's secure source; thread-safe.
Random& secure_random();

// A reproducible source for tests (SplitMix64); thread-safe, not secure.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed) noexcept : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::mutex m_;
  std::uint64_t state_;
};

}  // namespace rt
