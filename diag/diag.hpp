// Part of the runtime's public API: diagnostic events.
//
//   DIAG_DEBUG("drift::demux", "packet for unknown stream", diag::f("id", id), diag::f("len", n));
//   DIAG_EVENT(diag::Level::Warn, "server", "server: handshake refused", diag::f("peer", addr));
//
// An event has a target (a snake_case path such as `drift::demux`), a level, a message and named
// fields. Which events are written is decided once at start-up by diag::init_from_env() from
// PONDRAKE_LOG; nothing is written until then. The arguments of a disabled event are never
// evaluated: the macros test one process-wide level first (a load and a branch), then the call
// site's cached answer for its target; only an enabled event formats anything.
//
// Targets must be string literals (they are cached per call site). Field values are written with
// fmt; texts are quoted and escaped, and control characters in the message are escaped, so that
// outside data can never break or forge a line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "diag/fmt.hpp"

namespace diag {

// Off < Error < Warn < Info < Debug < Trace: an event passes when its level <= the filter's.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level l);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF")

// Microseconds since the epoch as UTC "YYYY-MM-DDTHH:MM:SS.fffZ" with `digits` (1..6) fraction
// digits, truncated. Negative counts as 0.
std::string utc_timestamp(std::int64_t unix_us, int digits);

// Comma-separated directives: `level`, `target`, `target=level`. Levels: trace, debug, info, warn,
// error, off (any case) or 0..5. A bare target enables it fully (trace). The directive with the
// longest target that is a prefix of the event's target decides; a bare level is the default
// for targets no directive names; without one, unnamed targets are off. Empty pieces are skipped;
// a later directive for the same target replaces an earlier one. A span/field part (`target[...]`
// or `[...]`) is accepted but matches no event: these events carry no spans.
class Filter {
 public:
  // nullopt when any directive is malformed (then no event is written at all).
  static std::optional<Filter> parse(std::string_view text);

  Level level_for(std::string_view target) const;
  Level max_level() const;
  bool enabled(std::string_view target, Level l) const {
    return l != Level::Off && l <= level_for(target);
  }

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> directives_;  // named targets, longest first
  Level default_ = Level::Off;
};

// Where enabled events go: one call per event with the whole line, ending in "\n".
using Writer = std::function<void(std::string_view line)>;

struct Options {
  bool colour = true;
  Writer writer;  // empty: standard error, one write per line
};

// Reads PONDRAKE_LOG and NO_COLOR and installs the result. Unset, not UTF-8, empty or with any
// malformed directive: no event is ever written. Colours are on unless NO_COLOR is set to a
// non-empty (UTF-8) text.
void init_from_env();
// Installs a filter (nullopt: everything off). Replaces what was installed before.
void install(std::optional<Filter> filter, Options opts = {});
// Turns all events off again.
void reset();

// One named field; the value is referenced, not copied, and formatted only when written.
template <class V>
struct Field {
  std::string_view name;
  const V& value;
};
template <class V>
Field<V> f(std::string_view name, const V& value) {
  return {name, value};
}

namespace detail {

extern std::atomic<std::uint8_t> g_max_level;  // Level of the most verbose enabled event
extern std::atomic<std::uint32_t> g_generation;  // bumped by every install()

class Callsite {
 public:
  constexpr Callsite(std::string_view target, Level level) : target_(target), level_(level) {}
  bool enabled() {
    // Fast path: the level check happens in the macro; here the cached answer for this target.
    const std::uint32_t gen = g_generation.load(std::memory_order_acquire);
    std::uint32_t c = cache_.load(std::memory_order_relaxed);
    if ((c >> 1) == gen) return c & 1;
    return refresh(gen);
  }
  std::string_view target() const { return target_; }
  Level level() const { return level_; }

 private:
  bool refresh(std::uint32_t gen);
  std::string_view target_;
  Level level_;
  std::atomic<std::uint32_t> cache_{0xffffffffu};  // (generation << 1) | enabled
};

// Line under construction: message and fields are appended, then written whole.
class Line {
 public:
  Line(const Callsite& cs, std::string_view message);
  template <class V>
  void field(std::string_view name, const V& v) {
    begin_field(name);
    if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      quoted(std::string_view(v));
    } else {
      fmt::format_to(std::back_inserter(buf_), "{}", v);
    }
  }
  void emit();

 private:
  void begin_field(std::string_view name);
  void quoted(std::string_view s);
  fmt::memory_buffer buf_;
  bool colour_;
};

template <class... V>
void emit(const Callsite& cs, std::string_view message, const Field<V>&... fields) {
  Line line(cs, message);
  (line.field(fields.name, fields.value), ...);
  line.emit();
}

inline bool level_on(Level l) {
  return static_cast<std::uint8_t>(l) <= g_max_level.load(std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace diag

#define DIAG_EVENT(level, target, message, ...)                                        \
  do {                                                                                 \
    if (::diag::detail::level_on(level)) [[unlikely]] {                                \
      static constinit ::diag::detail::Callsite diag_callsite_{(target), (level)};     \
      if (diag_callsite_.enabled())                                                    \
        ::diag::detail::emit(diag_callsite_, (message)__VA_OPT__(, ) __VA_ARGS__);     \
    }                                                                                  \
  } while (0)

#define DIAG_ERROR(target, message, ...) DIAG_EVENT(::diag::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define DIAG_WARN(target, message, ...) DIAG_EVENT(::diag::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define DIAG_INFO(target, message, ...) DIAG_EVENT(::diag::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define DIAG_DEBUG(target, message, ...) DIAG_EVENT(::diag::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define DIAG_TRACE(target, message, ...) DIAG_EVENT(::diag::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
