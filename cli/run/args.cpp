/*
 * Turns loosely typed option values into the settings the runs work with. The getters look an
 * entry up by name and then follow one of two rules: some test truthiness, so a falsy value reads
 * as missing, and others test presence alone, so a falsy value is passed on. The numeric getters
 * also check or clamp the range, and no state is kept between calls.
 */
#include "cli/run/args.hpp"

#include <algorithm>
#include <cmath>

#include "cli/text.hpp"

namespace args {

using jsval::value::is_truthy;

bool is_set(const Value& argv, std::string_view name) { return is_truthy(argv.find(name)); }

bool has_positional(const Value& argv) {
  const Value* rest = argv.find("_");
  const jsval::Array* items = rest != nullptr ? rest->if_array() : nullptr;
  return items != nullptr && !items->empty() && is_truthy(items->front());
}

Value option_or(const Value& argv, std::string_view name, Value fallback) {
  const Value* v = argv.find(name);
  return is_truthy(v) ? *v : std::move(fallback);
}

std::string string_option(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return is_truthy(v) ? jsval::value::to_js_string(*v) : std::string("N/A");
}

std::optional<Value> udp_value(const Value& argv) {
  // Both switches must be truthy for "both". --tcp alone adds nothing: without a "udp" entry the
  // result is absent, while a falsy "udp" entry is still returned as a present value.
  if (is_set(argv, "tcp") && is_set(argv, "udp")) return Value("both");
  const Value* v = argv.find("udp");
  if (v == nullptr) return std::nullopt;
  return *v;
}

cli::TunnelOptions tunnel_options(const Value& argv) {
  cli::TunnelOptions opts;
  opts.host = option_or(argv, "host", Value("127.0.0.1"));
  opts.secure = !is_set(argv, "public");
  // Presence decides here, not truthiness, so the "live" and "key" values are copied whatever
  // their type; without them the fields keep their defaults.
  if (const Value* live = argv.find("live")) opts.port = *live;
  if (const Value* key = argv.find("key")) opts.key = *key;
  opts.udp = udp_value(argv);
  opts.server = 1;
  return opts;
}

Value set_secure(const std::optional<Value>& options, bool add) {
  Value out = Value::object();
  if (options) {
    const jsval::Object* entries = options->if_object();
    // This return comes before the append, so a value that is not an object gives an empty object
    // even when `add` is true.
    if (entries == nullptr) return out;
    for (const auto& m : *entries) {
      if (m.key != "secure") out.object_mut().push_back(m);
    }
  }
  if (add) out.object_mut().push_back(jsval::Member{"secure", Value(true)});
  return out;
}

std::optional<double> log_option(const Value& argv) {
  const Value* v = argv.find("log");
  if (v == nullptr) return std::nullopt;
  // A plain true means level 1, and false turns logging off just as a missing option does.
  if (auto b = v->if_bool()) return *b ? std::optional<double>(1.0) : std::nullopt;
  if (auto n = v->if_number()) {
    if (std::isnan(*n)) return 0.0;  // not reachable from the parser; keep the result in range
    return std::clamp(*n, 0.0, 3.0);
  }
  const std::string* s = v->if_string();
  if (s == nullptr) return std::nullopt;
  std::string_view t = cli::text::trim_start_if(*s, cli::text::is_unicode_white_space);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  std::size_t digits = 0;
  double value = 0;
  // Reads leading digits only and ignores what follows: " 2x" gives 2, "25" is clamped to 3 and
  // "-2" to 0.
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') {
    // Only the clamped result matters, so stop growing once far above the range.
    if (value < 1e6) value = value * 10 + (t[digits] - '0');
    ++digits;
  }
  if (digits == 0) return 1.0;
  return std::clamp(negative ? -value : value, 0.0, 3.0);
}

std::expected<cli::Duration, std::string> positive_number_option(const Value& argv, std::string_view name,
                                                                 double multiplier, std::uint64_t default_secs,
                                                                 std::string_view error) {
  const Value* v = argv.find(name);
  if (v == nullptr) return cli::Duration{default_secs, 0};
  const auto n = v->if_number();
  // Written as !(n > 0) so that NaN is refused along with zero and negatives. A text such as "5"
  // is refused too, as it is not a number value.
  if (!n || !(*n > 0) || !std::isfinite(*n)) return std::unexpected(std::string(error));
  const double total = multiplier * *n;
  // 2^64 seconds and more cannot be held.
  if (!std::isfinite(total) || total >= 18446744073709551616.0) return std::unexpected(std::string(error));
  double whole = std::floor(total);
  auto nanos = static_cast<std::uint64_t>(std::nearbyint((total - whole) * 1e9));
  // Rounding can reach a full second: a total of 1.9999999999 gives 1000000000 nanoseconds, which
  // becomes 2 seconds and 0 nanoseconds. The carry keeps `nanos` below one second.
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    whole += 1;
    if (whole >= 18446744073709551616.0) return std::unexpected(std::string(error));
  }
  cli::Duration d{static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(nanos)};
  // A period of zero cannot drive a timer.
  if (d.secs == 0 && d.nanos == 0) return std::unexpected(std::string(error));
  return d;
}

}  // namespace args
