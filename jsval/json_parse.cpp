/*
 * Parses a JSON text into a Value by recursive descent, in one pass over the UTF-8 bytes. Each
 * read function starts with the cursor on its token, leaves it just past the token, and returns
 * false after a failure has been recorded. That false travels straight up to parse, which only
 * then turns the recorded kind and byte position into a SyntaxError. Arrays and objects gather
 * their contents on two stacks shared by all nesting levels, and cut them back once the finished
 * container has been built. A reader serves one text and is not usable after a failure.
 */
#include "jsval/json_parse.hpp"

#include <memory>
#include <string>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "jsval/json_error.hpp"
#include "jsval/number.hpp"
#include "jsval/utf8.hpp"

namespace jsval::json_parse {

namespace {

// Why reading stopped. Token has no fixed text, since its message depends on the input at the stop
// position; the others map to one message each.
enum class Fail : std::uint8_t {
  Token,  // the unexpected-token family
  NonWhitespace,
  UnterminatedString,
  BadControl,
  BadEscape,
  BadUnicode,
  NoNumberAfterMinus,
  UnexpectedNumber,
  UnterminatedFraction,
  ExponentMissing,
  AfterArrayElement,
  FirstPropertyName,
  NextPropertyName,
  Colon,
  AfterPropertyValue,
  TooDeep,
};

// Token falls out of the switch to the empty result; Reader::error handles that kind before it
// would ask for a text.
std::string_view fail_message(Fail f) {
  switch (f) {
    case Fail::Token:
      break;
    case Fail::NonWhitespace:
      return "Unexpected non-whitespace character after JSON";
    case Fail::UnterminatedString:
      return "Unterminated string";
    case Fail::BadControl:
      return "Bad control character in string literal";
    case Fail::BadEscape:
      return "Bad escaped character";
    case Fail::BadUnicode:
      return "Bad Unicode escape";
    case Fail::NoNumberAfterMinus:
      return "No number after minus sign";
    case Fail::UnexpectedNumber:
      return "Unexpected number";
    case Fail::UnterminatedFraction:
      return "Unterminated fractional number";
    case Fail::ExponentMissing:
      return "Exponent part is missing a number";
    case Fail::AfterArrayElement:
      return "Expected ',' or ']' after array element";
    case Fail::FirstPropertyName:
      return "Expected property name or '}'";
    case Fail::NextPropertyName:
      return "Expected double-quoted property name";
    case Fail::Colon:
      return "Expected ':' after property name";
    case Fail::AfterPropertyValue:
      return "Expected ',' or '}' after property value";
    case Fail::TooDeep:
      return "Maximum nesting depth exceeded";
  }
  return {};
}

inline bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
inline bool is_ws(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// The digit's value, or -1 for a byte that is not a hex digit.
inline int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Objects past this many entries get a key index, so a hostile object with many keys does not
// cost a quadratic scan.
constexpr std::size_t kIndexFrom = 16;

// Works on the UTF-8 bytes directly; every stop position lies on a character boundary of the
// lossy decoding, so byte positions convert to UTF-16 positions exactly when an error is built.
class Reader {
 public:
  // Keeps pointers into `text`, which must outlive the reader. The reserved slots spare small
  // inputs repeated growth of the two stacks.
  explicit Reader(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()) {
    values_.reserve(16);
    members_.reserve(16);
  }

  bool read_top(Value& out) {
    if (!read_value(out)) return false;
    // White space may follow the value, but nothing else: "truex" reads `true` and then fails at
    // position 4.
    skip_ws();
    if (p_ != end_) return fail(Fail::NonWhitespace, p_);
    return true;
  }

  // Call it only after read_top has returned false, and with the text the reader was built on,
  // because fail_at_ points into those bytes.
  JsError error(std::string_view text) const {
    const std::u16string units = utf8::to_utf16(text);
    // Converts the byte offset to UTF-16 units by measuring the text before it. In `["é" x` the x
    // is at byte 6 but at position 5, as é takes two bytes and one unit.
    const std::size_t pos = utf8::utf16_length(
        text.substr(0, static_cast<std::size_t>(fail_at_ - begin_)));
    if (fail_ == Fail::Token) return json_error::unexpected_token(text, units, pos);
    return json_error::positioned(units, pos, fail_message(fail_));
  }

 private:
  // Returns false so that callers can record the failure and leave in one statement.
  bool fail(Fail f, const unsigned char* at) {
    fail_ = f;
    fail_at_ = at;
    return false;
  }

  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  bool read_value(Value& out) {
    skip_ws();
    // Stopping at the end with Token yields "Unexpected end of JSON input", for an empty text as
    // well as for "[".
    if (p_ == end_) return fail(Fail::Token, p_);
    switch (*p_) {
      case '"': {
        std::string s;
        if (!read_string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case '[':
        return read_array(out);
      case '{':
        return read_object(out);
      case 't':
        if (!literal("true")) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Value(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = Value();
        return true;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return read_number(out);
      default:
        return fail(Fail::Token, p_);
    }
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      // Stops at the first byte that differs, so "trux" is reported at the x, and "nul" as an
      // unexpected end of input.
      if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return fail(Fail::Token, p_);
      ++p_;
    }
    return true;
  }

  // The cursor is on the opening quote.
  bool read_string(std::string& buf) {
    ++p_;
    // `run` marks the first byte not yet copied to `buf`. Ordinary bytes only move the cursor and
    // are copied in one piece when a quote, an escape or a malformed sequence ends the run.
    const unsigned char* run = p_;
    auto flush = [&](const unsigned char* upto) {
      buf.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upto - run));
    };
    for (;;) {
      if (p_ == end_) return fail(Fail::UnterminatedString, end_);
      const unsigned char c = *p_;
      if (c == '"') {
        flush(p_);
        ++p_;
        return true;
      }
      // A raw line break or tab inside a string is refused here; it has to be written as an
      // escape.
      if (c < 0x20) return fail(Fail::BadControl, p_);
      if (c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        const unsigned char* start = p_;
        // A replacement character can mean malformed bytes or a genuine U+FFFD in the input. The
        // genuine one is three bytes starting with 0xEF and stays in the run like other valid
        // text; malformed bytes are left out and U+FFFD is written in their place.
        if (utf8::decode(p_, end_) == utf8::replacement &&
            !(p_ - start == 3 && start[0] == 0xEF)) {
          flush(start);
          utf8::append(buf, utf8::replacement);
          run = p_;
        }
        continue;
      }
      // Backslash.
      flush(p_);
      ++p_;
      if (p_ == end_) return fail(Fail::UnterminatedString, end_);
      switch (*p_) {
        case '"':
        case '/':
        case '\\':
          buf += static_cast<char>(*p_++);
          break;
        case 'b':
          buf += '\b';
          ++p_;
          break;
        case 'f':
          buf += '\f';
          ++p_;
          break;
        case 'n':
          buf += '\n';
          ++p_;
          break;
        case 'r':
          buf += '\r';
          ++p_;
          break;
        case 't':
          buf += '\t';
          ++p_;
          break;
        case 'u': {
          ++p_;
          char32_t unit;
          if (!read_hex4(unit)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate pairs only with an escaped low surrogate right after it.
            char32_t low;
            if (peek_low_escape(low)) {
              p_ += 6;
              unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else {
              unit = utf8::replacement;
            }
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            unit = utf8::replacement;
          }
          utf8::append(buf, unit);
          break;
        }
        default:
          return fail(Fail::BadEscape, p_);
      }
      // The escape has been written in decoded form, so the next run starts behind it.
      run = p_;
    }
  }

  // The cursor is on the first of four hex digits. A bad digit is reported at its own position,
  // and too few digits before the end of the text at the end.
  bool read_hex4(char32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail(Fail::BadUnicode, end_);
      const int h = hex_value(*p_);
      if (h < 0) return fail(Fail::BadUnicode, p_);
      unit = unit << 4 | static_cast<char32_t>(h);
      ++p_;
    }
    return true;
  }

  bool peek_low_escape(char32_t& low) const {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    low = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) return false;
      low = low << 4 | static_cast<char32_t>(h);
    }
    return low >= 0xDC00 && low <= 0xDFFF;
  }

  // The cursor is on '-' or a digit.
  bool read_number(Value& out) {
    const unsigned char* s = p_;
    const bool negative = *p_ == '-';
    if (negative) {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail(Fail::NoNumberAfterMinus, p_);
    }
    const unsigned char* int_start = p_;
    if (*p_ == '0') {
      ++p_;
      // A leading zero must stand alone: "01" fails at position 1.
      if (p_ < end_ && is_digit(*p_)) return fail(Fail::UnexpectedNumber, p_);
    } else {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    const unsigned char* int_end = p_;
    // Stays true while the number is an integer without fraction or exponent, the only form the
    // quick conversion below can take.
    bool plain = true;
    if (p_ < end_ && *p_ == '.') {
      plain = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail(Fail::UnterminatedFraction, p_);
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      plain = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail(Fail::ExponentMissing, p_);
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (plain && int_end - int_start <= 15) {
      // Exact in a double: up to 15 digits are below 2^53.
      std::int64_t n = 0;
      for (const unsigned char* q = int_start; q < int_end; ++q) n = n * 10 + (*q - '0');
      const double d = static_cast<double>(n);
      // The sign is applied to the double, not to the integer, so "-0" keeps its negative zero.
      out = Value(negative ? -d : d);
      return true;
    }
    // Longer integers, fractions and exponents are converted from the whole text, sign included.
    out = Value(number::from_decimal(
        std::string_view(reinterpret_cast<const char*>(s), static_cast<std::size_t>(p_ - s))));
    return true;
  }

  // The cursor is on '['. Elements collect on a stack shared by all levels, so each array's
  // storage is allocated once at its final size.
  bool read_array(Value& out) {
    // Counts arrays and objects together and so bounds the recursion through read_value; the
    // bracket that goes one level too deep is where the error points.
    if (++depth_ > max_depth) return fail(Fail::TooDeep, p_);
    ++p_;
    skip_ws();
    // Marks where this array's elements begin. For [1,[2,3]] the inner array starts at 1, takes 2
    // and 3 off the stack and cuts it back to one entry; then the outer one pushes the inner array
    // as its second element.
    const std::size_t base = values_.size();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        Value v;
        // After a comma a value is required, so "[1,]" fails here with an unexpected token ']'.
        if (!read_value(v)) return false;
        values_.push_back(std::move(v));
        skip_ws();
        if (p_ == end_) return fail(Fail::AfterArrayElement, p_);
        if (*p_ == ']') {
          ++p_;
          break;
        }
        if (*p_ != ',') return fail(Fail::AfterArrayElement, p_);
        ++p_;
      }
    }
    --depth_;
    out = Value(Array(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(base)),
                      std::make_move_iterator(values_.end())));
    // Drops the moved-from slots but keeps the capacity for later arrays. Without it the enclosing
    // array would take them as its own elements.
    values_.resize(base);
    return true;
  }

  // The cursor is on '{'.
  bool read_object(Value& out) {
    if (++depth_ > max_depth) return fail(Fail::TooDeep, p_);
    ++p_;
    skip_ws();
    const std::size_t base = members_.size();
    std::unique_ptr<KeyIndex> index;
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      // The wording depends on whether a comma came before: "{1" may still close with '}', while
      // `{"a":1,}` needs a double-quoted name.
      Fail name_fail = Fail::FirstPropertyName;
      for (;;) {
        skip_ws();
        if (p_ == end_ || *p_ != '"') return fail(name_fail, p_);
        std::string key;
        if (!read_string(key)) return false;
        skip_ws();
        if (p_ == end_ || *p_ != ':') return fail(Fail::Colon, p_);
        ++p_;
        Value v;
        if (!read_value(v)) return false;
        // Stored only after the value is complete. By then a nested object has removed its own
        // members from the stack, so the entries from `base` up belong to this object alone.
        store(base, index, std::move(key), std::move(v));
        skip_ws();
        if (p_ == end_) return fail(Fail::AfterPropertyValue, p_);
        if (*p_ == '}') {
          ++p_;
          break;
        }
        if (*p_ != ',') return fail(Fail::AfterPropertyValue, p_);
        ++p_;
        name_fail = Fail::NextPropertyName;
      }
    }
    --depth_;
    out = Value(Object(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base)),
                       std::make_move_iterator(members_.end())));
    members_.resize(base);
    return true;
  }

  using KeyIndex = std::unordered_map<std::string, std::size_t>;

  // A repeated key keeps its first position and takes the last value. The object being read
  // holds members_[base..].
  void store(std::size_t base, std::unique_ptr<KeyIndex>& index, std::string key, Value v) {
    // The place a new member would take, relative to `base`. The index holds such relative places,
    // so they stay right when the stack grows and moves.
    const std::size_t count = members_.size() - base;
    if (index) {
      // One lookup both finds a repeated key and registers a new one. The key is copied into the
      // index because the member pushed below takes the string itself.
      const auto [it, fresh] = index->try_emplace(key, count);
      if (!fresh) {
        members_[base + it->second].value = std::move(v);
        return;
      }
    } else {
      for (std::size_t i = base; i < members_.size(); ++i) {
        if (members_[i].key == key) {
          members_[i].value = std::move(v);
          return;
        }
      }
      // Reached with the 17th distinct key: the 16 stored members go into the new index, and the
      // new key is added with place 16, where the push below puts it. Smaller objects are scanned
      // and never pay for a map.
      if (count == kIndexFrom) {
        index = std::make_unique<KeyIndex>();
        for (std::size_t i = 0; i < count; ++i) index->emplace(members_[base + i].key, i);
        index->emplace(key, count);
      }
    }
    members_.push_back(Member{std::move(key), std::move(v)});
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  // Open arrays and objects. A failure leaves it, and both stacks, as they were.
  std::size_t depth_ = 0;
  std::vector<Value> values_;
  std::vector<Member> members_;
  // Meaningful only once fail has run; until then fail_at_ is null.
  Fail fail_ = Fail::Token;
  const unsigned char* fail_at_ = nullptr;
};

}  // namespace

// The UTF-16 copy of the input is needed for error texts alone, so a successful parse does not
// make one.
std::expected<Value, JsError> parse(std::string_view text) {
  Reader reader(text);
  Value v;
  if (!reader.read_top(v)) return std::unexpected(reader.error(text));
  return v;
}

}  // namespace jsval::json_parse
