#pragma once
// Connection strings: "tw://", a four-character mode mark, then the key text. "s000" marks a
// private key (both ends derive the key pair from the secret text that follows); "0000" a public
// one (the z-base-32 public key follows).

#include <string>
#include <string_view>

namespace dht::connection_string {

inline constexpr std::string_view SCHEME = "tw://";
inline constexpr std::string_view PRIVATE_MARK = "s000";
inline constexpr std::string_view PUBLIC_MARK = "0000";

enum class Mark { Unmarked, Private };

struct Parsed {
  std::string key_text;
  Mark mark = Mark::Unmarked;
  friend bool operator==(const Parsed&, const Parsed&) = default;
};

// Only the mark's first character is read: "s" means private, anything else leaves the choice to
// the run's default. A text without the scheme is the key text itself (and is marked private
// when its sixth character is "s", as if the scheme were there). Never fails.
Parsed parse(std::string_view text);

}  // namespace dht::connection_string
