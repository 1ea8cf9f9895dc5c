/*
 * Names the three stages of the path-MTU search and gives each a fixed text; a value outside the
 * three reads as "Base".
 */
#pragma once
// Where a stream's path-MTU search stands.

#include <cstdint>
#include <string_view>

namespace driftsock::native::stream {

enum class MtuState : std::uint8_t { Base = 0, Search = 1, SearchComplete = 2 };

constexpr std::string_view to_text(MtuState s) noexcept {
  switch (s) {
    case MtuState::Base: return "Base";
    case MtuState::Search: return "Search";
    case MtuState::SearchComplete: return "SearchComplete";
  }
  return "Base";
}

}  // namespace driftsock::native::stream
