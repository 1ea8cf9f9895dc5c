#pragma once
// The command-line parser. It knows almost no option: every argument is read by the same rules
// into one object value (the argument store), positional arguments under "_", and the code
// that reads an option decides what it means. Numeric texts become numbers, except for the
// values of --username and --password, which keep the exact text typed.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "jsval/value.hpp"

namespace cli::argv {

// The parsed command line: an object whose first entry "_" holds the positional arguments.
using ArgvStore = jsval::Value;

// Parses the arguments (program name excluded). Fails with a TypeError whose message is the
// whole report.
std::expected<ArgvStore, jsval::JsError> parse(const std::vector<std::string>& args);

// The longest prefix without a line terminator (CR, LF, U+2028, U+2029).
std::string_view first_line(std::string_view s);

}  // namespace cli::argv
