#pragma once
// A random source whose draws a test writes down: Random::below gives the scripted values, one
// per draw (each must be below the draw's bound), then 0 once the script is used up. What is
// left of the script tells how many draws the code made.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <span>

#include "rt/random.hpp"

namespace dht_test {

class ScriptedRandom final : public rt::Random {
 public:
  explicit ScriptedRandom(std::initializer_list<std::uint32_t> draws) : draws_(draws) {}
  void fill(std::span<std::uint8_t> out) override {
    std::uint32_t v = 0;
    {
      std::lock_guard lock(m_);
      if (!draws_.empty()) {
        v = draws_.front();
        draws_.pop_front();
      }
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i < 4 ? v >> (8 * i) : 0);
  }
  std::size_t left() const {
    std::lock_guard lock(m_);
    return draws_.size();
  }

 private:
  mutable std::mutex m_;
  std::deque<std::uint32_t> draws_;
};

}  // namespace dht_test
