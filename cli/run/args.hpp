#pragma once
// Option getters: the meaning, defaults and coercions of single options of the argument
// store. An option counts as present when its value is truthy; a store that is not an
// object reads as if every option were missing.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/duration.hpp"
#include "cli/tunnel_options.hpp"
#include "jsval/value.hpp"

namespace args {

using jsval::Value;

bool is_set(const Value& argv, std::string_view name);

// The first positional argument exists and is truthy.
bool has_positional(const Value& argv);

// The option when truthy, else `fallback`.
Value option_or(const Value& argv, std::string_view name, Value fallback);

// The entry's text form when truthy, else "N/A".
std::string string_option(const Value& object, std::string_view key);

// "both" for --tcp with --udp, else the "udp" option as given, absent without one.
std::optional<Value> udp_value(const Value& argv);

// The server's tunnel options.
cli::TunnelOptions tunnel_options(const Value& argv);

// The object without any "secure" entry, then "secure": true appended when `add`. Absent
// gives an empty object; a value that is not an object gives an empty object as it is.
Value set_secure(const std::optional<Value>& options, bool add);

// The status logger's level, or absent for logging off.
std::optional<double> log_option(const Value& argv);

// A positive duration of `multiplier` seconds per unit; `default_secs` when the option is
// missing; `error` for any other value, also when the product rounds to zero nanoseconds or
// does not fit 64-bit seconds.
std::expected<cli::Duration, std::string> positive_number_option(const Value& argv, std::string_view name,
                                                                 double multiplier, std::uint64_t default_secs,
                                                                 std::string_view error);

}  // namespace args
