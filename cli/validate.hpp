#pragma once
// The ordered checks of the parsed command line that run before any mode starts.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "jsval/value.hpp"

namespace cli::validate {

struct ValidatorContext {
  const jsval::Value& argv;
  // True when the file system has an entry at the path (links followed).
  std::function<bool(std::string_view)> path_exists;
};

struct ValidatorResult {
  enum class Kind : std::uint8_t { Ok, Warning, Error };
  Kind kind = Kind::Ok;
  std::int32_t exit_code = 0;  // for Error
  std::string_view message;    // for Warning and Error

  static ValidatorResult ok() { return {}; }
  static ValidatorResult warning(std::string_view m) { return {Kind::Warning, 0, m}; }
  static ValidatorResult error(std::int32_t code, std::string_view m) { return {Kind::Error, code, m}; }
};

using Validator = ValidatorResult (*)(const ValidatorContext&);

ValidatorResult key_not_empty(const ValidatorContext& ctx);
ValidatorResult udp_localhost_warning(const ValidatorContext& ctx);
ValidatorResult key_min_length(const ValidatorContext& ctx);
ValidatorResult single_connection_string(const ValidatorContext& ctx);
ValidatorResult live_port_number(const ValidatorContext& ctx);
ValidatorResult port_number(const ValidatorContext& ctx);
ValidatorResult filemanager_not_udp(const ValidatorContext& ctx);
ValidatorResult filemanager_not_live(const ValidatorContext& ctx);
ValidatorResult filemanager_not_connect(const ValidatorContext& ctx);
ValidatorResult filemanager_path_exists(const ValidatorContext& ctx);
ValidatorResult role_value(const ValidatorContext& ctx);

// The validators in the order they run.
std::span<const Validator> table();

struct Outcome {
  std::string output;                     // coloured messages, to be written in one piece
  std::optional<std::int32_t> exit_code;  // set when a validator failed
};

// Runs the table, stopping at the first error; warnings and the error are collected in order.
Outcome run_all(const ValidatorContext& ctx);

// The path check that start-up uses: metadata of the entry, links followed; any error is false.
bool path_exists_on_disk(std::string_view path);

}  // namespace cli::validate
