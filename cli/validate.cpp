/*
 * Judges the parsed options, singly and in combination, before a mode starts. The runner calls the
 * checks in table order with one shared context and joins their coloured messages, so a warning
 * can precede an error but only the first error is reported. The checks keep no state and change
 * nothing. Their results carry messages as views, so a message must outlive its result, as the
 * string literals here do.
 */
#include "cli/validate.hpp"

#include <sys/stat.h>

#include <array>
#include <cmath>

#include "cli/run/args.hpp"
#include "jsval/utf8.hpp"

namespace cli::validate {

namespace {

using jsval::Value;
using jsval::value::is_truthy;

constexpr std::string_view bad_port =
    "Error: Given port is not a valid number. Run tidewisp --help to see examples";

bool truthy(const ValidatorContext& ctx, std::string_view name) { return args::is_set(ctx.argv, name); }

}  // namespace

// Only a boolean true fails here; the length of a string is left to key_min_length.
ValidatorResult key_not_empty(const ValidatorContext& ctx) {
  const Value* key = ctx.argv.find("key");
  // An error must not end the process with the success code, so this exits with 2 as well.
  if (key != nullptr && key->if_bool() == std::optional<bool>(true)) {
    return ValidatorResult::error(2, "Error: Key can not be empty");
  }
  return ValidatorResult::ok();
}

ValidatorResult udp_localhost_warning(const ValidatorContext& ctx) {
  const Value* host = ctx.argv.find("host");
  const std::string* h = host != nullptr ? host->if_string() : nullptr;
  if (h != nullptr && (*h == "localhost" || *h == "0.0.0.0") && truthy(ctx, "udp")) {
    return ValidatorResult::warning("Warning: localhost or 0.0.0.0 may not work properly within netcat with UDP.");
  }
  return ValidatorResult::ok();
}

ValidatorResult key_min_length(const ValidatorContext& ctx) {
  const Value* key = ctx.argv.find("key");
  if (!is_truthy(key) || truthy(ctx, "force")) return ValidatorResult::ok();
  std::optional<std::size_t> length;
  // Counts UTF-16 units, not bytes: a character outside the basic plane counts as two, so 16 of
  // them reach the minimum of 32. An array is measured by its number of elements, and any other
  // truthy value has no length and passes.
  if (const std::string* s = key->if_string()) length = jsval::utf8::utf16_length(*s);
  if (const jsval::Array* a = key->if_array()) length = a->size();
  if (length && *length < 32) {
    return ValidatorResult::error(2,
                                  "Error: A key should have a minimum length of 32 chars for security purposes. "
                                  "If you still wish to proceed use --force");
  }
  return ValidatorResult::ok();
}

ValidatorResult single_connection_string(const ValidatorContext& ctx) {
  // Either form alone selects Connect in choose_run_mode, so the mode choice could not tell that
  // both were given.
  if (truthy(ctx, "connect") && args::has_positional(ctx.argv)) {
    return ValidatorResult::error(
        2, "Error: Are you trying to use two connection strings at once? Get some tidewisp --help");
  }
  return ValidatorResult::ok();
}

ValidatorResult live_port_number(const ValidatorContext& ctx) {
  const Value* live = ctx.argv.find("live");
  // A falsy value passes because it does not select Live either. Only the type is checked, not the
  // range.
  if (is_truthy(live) && !live->is_number()) return ValidatorResult::error(2, bad_port);
  return ValidatorResult::ok();
}

ValidatorResult port_number(const ValidatorContext& ctx) {
  const Value* port = ctx.argv.find("port");
  // Stricter than the check of "live": a string fails even when it is falsy. A true fails, while
  // false and null pass.
  if (port != nullptr && (port->is_string() || (is_truthy(*port) && !port->is_number()))) {
    return ValidatorResult::error(2, bad_port);
  }
  return ValidatorResult::ok();
}

ValidatorResult filemanager_not_udp(const ValidatorContext& ctx) {
  if (truthy(ctx, "filemanager") && truthy(ctx, "udp")) {
    return ValidatorResult::error(2, "Error: You can't run filemanager in UDP mode.");
  }
  return ValidatorResult::ok();
}

ValidatorResult filemanager_not_live(const ValidatorContext& ctx) {
  // choose_run_mode tests live first, so without this check the file manager request would be
  // dropped silently.
  if (truthy(ctx, "live") && truthy(ctx, "filemanager")) {
    return ValidatorResult::error(
        2,
        "Error: You can't start tidewisp server and filemanager at the same time. If you are trying to use "
        "filemanager on a specific local port use --port instead or see tidewisp --help");
  }
  return ValidatorResult::ok();
}

ValidatorResult filemanager_not_connect(const ValidatorContext& ctx) {
  if (truthy(ctx, "filemanager") && (truthy(ctx, "connect") || args::has_positional(ctx.argv))) {
    return ValidatorResult::error(2,
                                  "Error: You tried to create a connection and start filemanager both at once. "
                                  "Start them separately and check your command for mistakes. See tidewisp --help");
  }
  return ValidatorResult::ok();
}

ValidatorResult filemanager_path_exists(const ValidatorContext& ctx) {
  const Value* fm = ctx.argv.find("filemanager");
  if (fm == nullptr) return ValidatorResult::ok();
  bool fails = false;
  if (auto n = fm->if_number()) {
    // A number is never looked up on disk: 5 fails at once, while 0 and NaN pass like other falsy
    // values. A boolean reaches the last branch and passes, so the option may stand without a
    // path.
    fails = *n != 0 && !std::isnan(*n);
  } else if (const std::string* s = fm->if_string()) {
    fails = !ctx.path_exists(*s);
  } else {
    fails = fm->is_array() || fm->is_object();
  }
  if (fails) return ValidatorResult::error(2, "Error: Given path does not exist");
  return ValidatorResult::ok();
}

ValidatorResult role_value(const ValidatorContext& ctx) {
  const Value* role = ctx.argv.find("role");
  const std::string* r = role != nullptr ? role->if_string() : nullptr;
  // The match is case-sensitive: "Admin" falls through to the error below, while an absent or
  // falsy role passes.
  if (r != nullptr && (*r == "admin" || *r == "user")) return ValidatorResult::ok();
  if (is_truthy(role)) {
    return ValidatorResult::error(2, "Error: Incorrect role set. Role can be either \"admin\" or \"user\" ");
  }
  return ValidatorResult::ok();
}

std::span<const Validator> table() {
  // Static, because the returned span points into it. The size must match the list: with fewer
  // entries than 11 the rest would be null pointers, which run_all would call.
  static constexpr std::array<Validator, 11> validators{
      key_not_empty,        udp_localhost_warning, key_min_length,          single_connection_string,
      live_port_number,     port_number,           filemanager_not_udp,     filemanager_not_live,
      filemanager_not_connect, filemanager_path_exists, role_value,
  };
  return validators;
}

Outcome run_all(const ValidatorContext& ctx) {
  Outcome out;
  for (Validator v : table()) {
    const ValidatorResult r = v(ctx);
    if (r.kind == ValidatorResult::Kind::Warning) {
      out.output.append("\x1b[33m").append(r.message).append("\x1b[0m\n");
    } else if (r.kind == ValidatorResult::Kind::Error) {
      out.output.append("\x1b[31m").append(r.message).append("\x1b[0m\n");
      out.exit_code = r.exit_code;
      break;
    }
  }
  return out;
}

bool path_exists_on_disk(std::string_view path) {
  const std::string p(path);
  // c_str() ends at the first NUL for stat, so "a\0b" would otherwise be answered for the entry
  // "a".
  if (p.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace cli::validate
