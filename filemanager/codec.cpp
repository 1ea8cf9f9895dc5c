/*
 * Decodes percent-escaped text and urlencoded forms. A form is split at "&" and at the first "="
 * of each piece, both halves go through the lenient decoder, and values of equal keys are gathered
 * in one entry. The lenient decoder tries the strict one first and makes its own tolerant pass
 * only when that refuses.
 */
#include "filemanager/codec.hpp"

#include "jsval/utf8.hpp"

namespace filemanager {

const FormEntry* FormFields::find(std::string_view key) const {
  // The result points into entries, so it is valid only until that vector changes.
  for (const auto& e : entries)
    if (e.key == key) return &e;
  return nullptr;
}

namespace codec {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape at text[i] ("%" and two hexadecimal digits), or -1.
int escape_at(std::string_view text, std::size_t i) {
  // Both digits must lie inside the text, so "%4" at the end is refused; "%41" gives 4 * 16 + 1 =
  // 65.
  if (i + 2 >= text.size() || text[i] != '%') return -1;
  const int hi = hex_value(text[i + 1]);
  const int lo = hex_value(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // decode advances p, so the start is kept to look at the bytes it consumed.
    const auto* at = p;
    if (jsval::utf8::decode(p, end) == jsval::utf8::replacement) {
      // A literal U+FFFD decodes to the same value: tell it from a refused sequence by its bytes.
      if (p - at != 3 || at[0] != 0xEF || at[1] != 0xBF || at[2] != 0xBD) return false;
    }
  }
  return true;
}

}  // namespace

std::expected<std::string, MalformedUri> decode_uri_component(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    const int b = escape_at(text, i);
    if (b < 0) return std::unexpected(MalformedUri{});
    i += 3;
    if (b < 0x80) {
      out += static_cast<char>(b);
      continue;
    }
    // The lead byte says how many more escapes belong to the character: in "%C3%A9", C3 asks for
    // one, and A9 lies in 80 to BF, so two bytes are appended.
    int more;
    if (b >= 0xC0 && b <= 0xDF) more = 1;
    else if (b >= 0xE0 && b <= 0xEF) more = 2;
    else if (b >= 0xF0 && b <= 0xF7) more = 3;
    else return std::unexpected(MalformedUri{});
    out += static_cast<char>(b);
    for (int k = 0; k < more; ++k) {
      const int c = i < text.size() ? escape_at(text, i) : -1;
      // A missing or malformed escape arrives as -1 and fails the same range test, so an unescaped
      // byte cannot complete a character.
      if (c < 0x80 || c > 0xBF) return std::unexpected(MalformedUri{});
      out += static_cast<char>(c);
      i += 3;
    }
  }
  // The loop checks only byte ranges; a sequence such as "%C0%80" gets through it and is left for
  // this check.
  if (!valid_utf8(out)) return std::unexpected(MalformedUri{});
  return out;
}

std::string decode_form_component(std::string_view text) {
  std::string plus(text);
  // Done before the escapes are decoded, so "%2B" still comes out as a literal plus.
  for (char& c : plus)
    if (c == '+') c = ' ';
  if (plus.find('%') == std::string::npos) return plus;
  if (auto strict = decode_uri_component(plus)) return std::move(*strict);
  std::string bytes;
  bytes.reserve(plus.size());
  for (std::size_t i = 0; i < plus.size();) {
    // With "100% a%41" the first "%" has no digits after it and is kept, while "%41" is decoded,
    // giving "100% aA".
    const int b = plus[i] == '%' ? escape_at(plus, i) : -1;
    if (b >= 0) {
      bytes += static_cast<char>(b);
      i += 3;
    } else {
      bytes += plus[i++];
    }
  }
  return jsval::utf8::to_valid(bytes);
}

FormFields parse_form(std::string_view text) {
  FormFields form;
  std::size_t start = 0;
  // Empty pieces count towards the limit too, and text beyond it is ignored. After the last piece
  // start is one past the size, which ends the loop.
  for (std::size_t piece = 0; piece < kMaxFormPieces && start <= text.size(); ++piece) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view part = text.substr(start, amp - start);
    start = amp + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    std::string key = decode_form_component(part.substr(0, eq));
    // A piece without "=" is a key with an empty value; "a=b=c" gives the key "a" and the value
    // "b=c".
    std::string value = eq == std::string_view::npos ? std::string() : decode_form_component(part.substr(eq + 1));
    bool found = false;
    // Keys are compared after decoding, so "a" and "%61" share an entry.
    for (auto& e : form.entries) {
      if (e.key == key) {
        e.values.push_back(std::move(value));
        found = true;
        break;
      }
    }
    if (!found) form.entries.push_back(FormEntry{std::move(key), {std::move(value)}});
  }
  return form;
}

}  // namespace codec
}  // namespace filemanager
