#pragma once
// Reading the program's environment switches and lists.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace env {

// The pieces between commas, in order, untrimmed; empty pieces are kept ("a,,b," gives four).
std::vector<std::string> split_list(std::string_view text);

// A switch is on unless its trimmed, lower-cased value is "0", "no", "off" or "false".
// An absent value (unset or not valid UTF-8) is on.
bool switch_enabled(const std::optional<std::string_view>& value);

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> var(const char* name);

}  // namespace env
