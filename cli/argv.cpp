/*
 * Reads the arguments in one left-to-right pass into a single store object. The pass ends at the
 * first "--", and what follows is appended as plain positional text. Before that, an argument is
 * tried as --key=value, --no-key, --key and a letter group, in this order, and is otherwise a
 * positional. Options are written through set_key, and its first failure ends the parse and
 * discards what was gathered.
 */
#include "cli/argv.hpp"

#include <cstddef>
#include <optional>

#include "cli/argv/store.hpp"
#include "cli/text.hpp"
#include "jsval/utf8.hpp"

namespace cli::argv {

namespace {

using store::set_key;
using store::value_from_text;

// Secrets and names are compared as typed: "01234" or "1e3" must not become a number.
bool keeps_text(std::string_view key) { return key == "username" || key == "password"; }

jsval::Value option_value(std::string_view key, std::string_view text) {
  return keeps_text(key) ? jsval::Value(std::string(text)) : value_from_text(text);
}

// One or two '-' and then a character that is not '-': "-x", "--port", "-5".
bool looks_like_option(std::string_view s) {
  if (s.size() < 2 || s[0] != '-') return false;
  if (s[1] != '-') return true;
  return s.size() >= 3 && s[2] != '-';
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_word_char(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == U'_'; }

std::string to_utf8(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) jsval::utf8::append(out, c);
  return out;
}

// A group of single-letter options such as -abc, -p5 or -a=x. Returns how many arguments
// it consumed (1, or 2 when the last letter took the next argument as its value).
std::expected<std::size_t, jsval::JsError> parse_letter_group(jsval::Value& out, std::string_view arg,
                                                              const std::string* next) {
  // The caller passes at least two bytes beginning with a single '-', so last is at least 1 and
  // the slices taken in the loop are never empty.
  std::u32string cps;
  for (std::size_t i = 0; i < arg.size();) cps.push_back(text::next_code_point(arg, i));
  // cps[0] is the '-'; letters are cps[1 .. last), the final key is cps[last].
  const std::size_t last = cps.size() - 1;
  for (std::size_t j = 1; j < last; ++j) {
    const char32_t letter = cps[j];
    const std::string key = to_utf8(std::u32string_view(&letter, 1));
    const std::u32string_view rest = std::u32string_view(cps).substr(j + 1);
    // "-a-" stores "-" under a; j then reaches last, and the test of final_key drops the same '-'
    // instead of making it a key.
    if (rest == U"-") {
      if (auto r = set_key(out, key, value_from_text("-")); !r) return std::unexpected(r.error());
      continue;
    }
    const bool ascii_letter = is_ascii_letter(letter);
    // A tail that ends in a digit belongs whole to the current letter: "-p5" gives p = 5, "-n-5"
    // gives n = -5, and "-abc5" gives a = "bc5".
    const bool rest_numeric_end =
        is_ascii_digit(rest.back()) ||
        (rest.back() == U'.' && rest.size() >= 2 && is_ascii_digit(rest[rest.size() - 2]));
    std::optional<std::u32string_view> value;
    if (ascii_letter && rest.front() == U'=') {
      value = rest.substr(1);
    } else if ((ascii_letter && rest_numeric_end) || (j + 1 < last && !is_word_char(cps[j + 1]))) {
      // A non-word character also starts a value, so "-a/x" gives a = "/x". As the last character
      // it is a key of its own: "-a/" sets a to true and then handles '/'.
      value = rest;
    }
    if (value) {
      if (auto r = set_key(out, key, value_from_text(to_utf8(*value))); !r) return std::unexpected(r.error());
      return 1;
    }
    if (auto r = set_key(out, key, jsval::Value(true)); !r) return std::unexpected(r.error());
  }
  const char32_t final_key = cps[last];
  if (final_key == U'-') return 1;
  const std::string key = to_utf8(std::u32string_view(&final_key, 1));
  // An empty next argument is not taken: the letter becomes true and the empty text is read later
  // as a positional.
  if (next != nullptr && !next->empty() && !looks_like_option(*next)) {
    if (auto r = set_key(out, key, value_from_text(*next)); !r) return std::unexpected(r.error());
    return 2;
  }
  if (auto r = set_key(out, key, jsval::Value(true)); !r) return std::unexpected(r.error());
  return 1;
}

}  // namespace

std::string_view first_line(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' || c == '\n') return s.substr(0, i);
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      return s.substr(0, i);
    }
  }
  return s;
}

std::expected<ArgvStore, jsval::JsError> parse(const std::vector<std::string>& args) {
  jsval::Value out = jsval::Value::object();
  out.set("_", jsval::Value::array());
  std::size_t end = args.size();
  // The end is found first so that next never reaches past "--": in "--port -- 80", port is true
  // and "80" is a positional string.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      end = i;
      break;
    }
  }

  // front() is "_" because it was stored first and the writer adds new members behind it. Giving
  // --_ a value appends to this same array.
  auto positional = [&](jsval::Value v) { out.object_mut().front().value.push_back(std::move(v)); };

  std::size_t i = 0;
  while (i < end) {
    const std::string& arg = args[i];
    const std::string* next = i + 1 < end ? &args[i + 1] : nullptr;
    const std::string_view after_dashes = arg.starts_with("--") ? std::string_view(arg).substr(2) : std::string_view();
    std::expected<void, jsval::JsError> stored;
    std::size_t consumed = 1;

    if (arg.starts_with("--") && first_line(after_dashes).find('=', 1) != std::string_view::npos) {
      // The test above wants a '=' past the first character, but the split uses the first one.
      // "--=a=b" therefore has an empty key and ends in the error, while "--=a" goes on and
      // becomes the key "=a".
      const auto eq = after_dashes.find('=');
      const std::string_view key = after_dashes.substr(0, eq);
      if (key.empty()) {
        return std::unexpected(jsval::JsError::type_error("Cannot read properties of null (reading '1')"));
      }
      stored = set_key(out, key, option_value(key, after_dashes.substr(eq + 1)));
    } else if (arg.starts_with("--no-") && !first_line(std::string_view(arg).substr(5)).empty()) {
      stored = set_key(out, first_line(std::string_view(arg).substr(5)), jsval::Value(false));
    } else if (arg.starts_with("--") && !first_line(after_dashes).empty()) {
      const std::string_view key = first_line(after_dashes);
      // A negative number looks like an option: "--port -5" sets port to true and then reads -5 as
      // a letter group, while "--port=-5" stores the number. Unlike after a letter group, an empty
      // next argument is taken as the value.
      if (next == nullptr || looks_like_option(*next)) {
        stored = set_key(out, key, jsval::Value(true));
      } else {
        stored = set_key(out, key, option_value(key, *next));
        consumed = 2;
      }
    } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      auto r = parse_letter_group(out, arg, next);
      if (!r) return std::unexpected(r.error());
      consumed = *r;
    } else {
      positional(value_from_text(arg));
    }
    if (!stored) return std::unexpected(stored.error());
    i += consumed;
  }
  for (std::size_t k = end + 1; k < args.size(); ++k) positional(jsval::Value(args[k]));
  return out;
}

}  // namespace cli::argv
