/*
 * Decides which diagnostic events pass, formats each passing one as a single line and hands it to
 * the installed writer or to standard error. install() publishes an immutable snapshot, a coarse
 * maximum level and then a new generation number, which makes call sites drop their cached answers
 * and ask refresh() again. A passing event is built in a Line: constructor first, then the fields,
 * then emit(), which adds the newline. Readers hold g_install_mutex just long enough to copy the
 * snapshot pointer; a separate g_write_mutex serialises output.
 */
#include "diag/diag.hpp"

#if defined(__clang__) && FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
// The engine that diag/fmt.hpp declares, compiled here for clang (libfmt's copy is g++'s).
namespace fmt {
inline namespace v9 {
namespace detail {
template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                               basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
}  // namespace v9
}  // namespace fmt
#endif

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace diag {

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

namespace {

// Folds only `a`, so `b` must already be lower case, as the names in parse_level() are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (auto [name, level] : names)
    if (iequals(s, name)) return level;
  // A digit is the enum value itself: "3" gives Level::Info. "6" is no level, so as a bare piece
  // parse() takes it for a target name.
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return static_cast<Level>(s[0] - '0');
  return std::nullopt;
}

// Bytes from 0x80 up pass, so non-ASCII names work without decoding; a '.' or an inner space makes
// parse() reject the whole text.
bool is_target_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c >= 0x80;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF: the bytes C0 80 decode to 0
    // with len 2, which is below 0x80.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::vector<Directive> named;
  std::vector<Directive> dead;  // span/field directives: valid, but never match
  std::size_t pos = 0;
  // The last piece sets pos to size + 1, which ends the loop. Empty text makes one empty piece and
  // so yields a valid filter with everything off.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view d = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (d.empty()) continue;

    std::string_view lhs = d, rhs;
    bool has_level = false;
    // `=` inside a span/field part does not separate the level.
    const auto eq = d.rfind('=');
    const auto close = d.rfind(']');
    // In `net[io{id=3}]=debug` the last `=` follows the `]` and splits off the level; in
    // `net[io{id=3}]` it lies before the `]`, so the level stays Trace.
    if (eq != std::string_view::npos && (close == std::string_view::npos || close < eq)) {
      lhs = d.substr(0, eq);
      rhs = d.substr(eq + 1);
      has_level = true;
    }
    Level level = Level::Trace;
    // `target=` with nothing after it keeps Trace, just like a bare target.
    if (has_level && !rhs.empty()) {
      auto l = parse_level(rhs);
      if (!l) return std::nullopt;
      level = *l;
    }
    if (!has_level) {
      // Tried before the target checks, because "info" would also pass as a target name. A later
      // bare level overwrites an earlier one.
      if (auto l = parse_level(lhs)) {  // a bare level: the default
        f.default_ = *l;
        continue;
      }
    }
    // lhs: target, optionally followed by one [span{fields}] part; or the span part alone.
    std::string_view target = lhs, span;
    if (auto open = lhs.find('['); open != std::string_view::npos) {
      if (lhs.back() != ']') return std::nullopt;
      target = lhs.substr(0, open);
      span = lhs.substr(open);
      if (span.find('[', 1) != std::string_view::npos) return std::nullopt;
    }
    if (target.empty() && span.empty()) return std::nullopt;
    for (unsigned char c : target)
      if (!is_target_char(c)) return std::nullopt;
    if (!span.empty()) {
      dead.push_back({std::string(target), level});
      continue;
    }
    // A later directive for the same target replaces the earlier one.
    std::erase_if(named, [&](const Directive& x) { return x.target == target; });
    named.push_back({std::string(target), level});
  }
  // Longest first lets level_for() stop at its first match: with `drift=warn,drift::demux=trace`,
  // the longer name is met first. Order among equal lengths doesn't matter, since two different
  // names of one length can't both be prefixes of the same target.
  std::stable_sort(named.begin(), named.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  f.directives_ = std::move(named);
  return f;
}

// The prefix is compared as plain text, not by path segment: a directive for `net` also decides
// for `network`.
Level Filter::level_for(std::string_view target) const {
  for (const Directive& d : directives_)
    if (target.starts_with(d.target)) return d.level;
  return default_;
}

// Has to cover the default and all directives, or level_on() would drop events the filter lets
// through. With `info,net=trace` it is Trace, and debug events of other targets are stopped later
// by their call site.
Level Filter::max_level() const {
  Level m = default_;
  for (const Directive& d : directives_) m = std::max(m, d.level);
  return m;
}

std::string utc_timestamp(std::int64_t unix_us, int digits) {
  using namespace std::chrono;
  if (unix_us < 0) unix_us = 0;
  const sys_time<microseconds> t{microseconds(unix_us)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  std::int64_t frac = hms.subseconds().count();
  // Drops digits without rounding: 123456 with digits = 3 becomes 123. The format then pads with
  // zeros to the same width, so 4 ms prints as "004".
  for (int d = 6; d > digits; --d) frac /= 10;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:0{}}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), frac,
                     digits);
}

namespace detail {

// Zero is Level::Off, so level_on() fails for Error through Trace until install() raises it.
std::atomic<std::uint8_t> g_max_level{0};
std::atomic<std::uint32_t> g_generation{0};

namespace {

// Never changed once published: a thread that holds the shared pointer can finish with the old
// filter and writer while install() swaps in a new one.
struct Installed {
  Filter filter;
  bool colour;
  Writer writer;
};

std::mutex g_install_mutex;
std::shared_ptr<const Installed> g_installed;  // guarded by g_install_mutex
std::mutex g_write_mutex;                       // whole lines, never interleaved

std::shared_ptr<const Installed> current() {
  std::lock_guard lk(g_install_mutex);
  return g_installed;
}

void write_stderr(std::string_view line) {
  std::lock_guard lk(g_write_mutex);
  // write() may take only part of the line; the rest follows under the same lock, so no other line
  // gets in between.
  while (!line.empty()) {
    const ssize_t n = ::write(2, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken standard error loses the line
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

void append(fmt::memory_buffer& b, std::string_view s) { b.append(s.data(), s.data() + s.size()); }

// Control characters would break the line or drive the terminal: write them escaped.
void append_escaped(fmt::memory_buffer& b, std::string_view s, bool quote) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': append(b, "\\n"); continue;
      case '\r': append(b, "\\r"); continue;
      case '\t': append(b, "\\t"); continue;
      default: break;
    }
    // An ESC byte comes out as the visible text \x1b and can't start a terminal sequence. Bytes
    // from 0x80 up go through unchanged.
    if (c < 0x20 || c == 0x7f) {
      fmt::format_to(std::back_inserter(b), "\\x{:02x}", c);
    } else if (quote && (c == '"' || c == '\\')) {
      b.push_back('\\');
      b.push_back(ch);
    } else {
      b.push_back(ch);
    }
  }
}

}  // namespace

bool Callsite::refresh(std::uint32_t gen) {
  // The caller read `gen` before this snapshot is taken. If install() runs in between, the answer
  // is stored under the old number and the next enabled() asks again; reading them the other way
  // round could keep a stale answer.
  auto inst = current();
  const bool on = inst && inst->filter.enabled(target_, level_);
  // Generation 3 gives 7 when enabled and 6 when not. Both parts share one word, so a reader can't
  // pair an answer with the wrong generation.
  cache_.store((gen << 1) | (on ? 1u : 0u), std::memory_order_relaxed);
  return on;
}

Line::Line(const Callsite& cs, std::string_view message) {
  auto inst = current();
  // Fixed here for the whole line, while emit() looks the writer up afresh; an install() in
  // between affects only the writer.
  colour_ = inst && inst->colour;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  if (colour_) append(buf_, kDim);
  append(buf_, utc_timestamp(us, 6));
  if (colour_) append(buf_, kReset);
  buf_.push_back(' ');
  if (colour_) append(buf_, level_colour(cs.level()));
  // Padded to five characters so that targets line up: " INFO" beside "ERROR".
  fmt::format_to(std::back_inserter(buf_), "{:>5}", level_name(cs.level()));
  if (colour_) append(buf_, kReset);
  buf_.push_back(' ');
  if (colour_) append(buf_, kDim);
  append(buf_, cs.target());
  append(buf_, ":");
  if (colour_) append(buf_, kReset);
  buf_.push_back(' ');
  append_escaped(buf_, message, false);
}

void Line::begin_field(std::string_view name) {
  buf_.push_back(' ');
  if (colour_) append(buf_, kItalic);
  append(buf_, name);
  if (colour_) append(buf_, kReset);
  if (colour_) append(buf_, kDim);
  buf_.push_back('=');
  if (colour_) append(buf_, kReset);
}

void Line::quoted(std::string_view s) {
  buf_.push_back('"');
  append_escaped(buf_, s, true);
  buf_.push_back('"');
}

void Line::emit() {
  buf_.push_back('\n');
  auto inst = current();
  const std::string_view line(buf_.data(), buf_.size());
  if (inst && inst->writer) {
    // The mutex isn't recursive, so a writer must not emit an enabled event itself. `inst` keeps
    // the writer alive during the call even if it is replaced.
    std::lock_guard lk(g_write_mutex);
    inst->writer(line);
  } else {
    write_stderr(line);
  }
}

}  // namespace detail

void install(std::optional<Filter> filter, Options opts) {
  std::lock_guard lk(detail::g_install_mutex);
  if (filter) {
    // Must be read before the filter is moved into the snapshot.
    const Level max = filter->max_level();
    detail::g_installed = std::make_shared<const detail::Installed>(
        detail::Installed{std::move(*filter), opts.colour, std::move(opts.writer)});
    detail::g_max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
  } else {
    detail::g_installed.reset();
    detail::g_max_level.store(0, std::memory_order_relaxed);
  }
  // Comes last, with release order: a call site that loads the new number with acquire also sees
  // the stores above, and its refresh() finds the new snapshot.
  detail::g_generation.fetch_add(1, std::memory_order_release);
}

void reset() { install(std::nullopt); }

void init_from_env() {
  const char* v = std::getenv("PONDRAKE_LOG");
  if (!v || !valid_utf8(v)) {
    reset();
    return;
  }
  // Malformed text gives nullopt, which install() treats as everything off.
  auto filter = Filter::parse(v);
  const char* nc = std::getenv("NO_COLOR");
  const bool colour = !(nc && *nc && valid_utf8(nc));
  install(std::move(filter), Options{colour, {}});
}

}  // namespace diag
