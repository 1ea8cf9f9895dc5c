/*
 * Converts IPv4 and IPv6 addresses between text and octets, the most significant octet first. Each
 * parser must use up the whole text and returns nothing at the first violation, so a partial
 * address never gets out. The two IPv4 readers differ: the public one takes a plus sign and
 * leading zeros, the one for the tail of an IPv6 text takes neither. The functions share no state.
 */
#include "meshquill-dht/ip_text.hpp"

#include "diag/fmt.hpp"

namespace meshquill_dht::ip_text {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The dotted quad embedded in an IPv6 text: plain decimal octets, "0" or no leading zero.
std::optional<Ipv4Octets> parse_embedded_ipv4(std::string_view text) {
  Ipv4Octets out{};
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t begin = pos;
    unsigned value = 0;
    // Stops after three digits, which keeps the value at 999 or less. A fourth digit is then
    // refused, either where a dot is expected or by the final length check.
    while (pos < text.size() && is_digit(text[pos]) && pos - begin < 3) {
      value = value * 10 + unsigned(text[pos] - '0');
      ++pos;
    }
    const size_t len = pos - begin;
    if (len == 0 || value > 255 || (len > 1 && text[begin] == '0')) return std::nullopt;
    out[i] = uint8_t(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Ipv4Octets> parse_ipv4(std::string_view text) {
  // One pass: every encoded peer address comes through here.
  Ipv4Octets out{};
  size_t part = 0;
  size_t pos = 0;
  const size_t n = text.size();
  while (true) {
    // Skips one sign only: in "++1" the second plus leaves the digit run empty, which is refused
    // below.
    if (pos < n && text[pos] == '+') ++pos;
    const size_t digits_start = pos;
    unsigned value = 0;
    while (pos < n && is_digit(text[pos])) {
      value = value * 10 + unsigned(text[pos] - '0');
      // Checked at every digit, so the value cannot overflow however long the run is, while "0001"
      // still reads as 1.
      if (value > 255) return std::nullopt;
      ++pos;
    }
    if (pos == digits_start) return std::nullopt;
    out[part++] = uint8_t(value);
    if (pos == n) break;
    // Testing for four parts here keeps a fifth from being written past the array.
    if (text[pos] != '.' || part == 4) return std::nullopt;
    ++pos;
  }
  if (part != 4) return std::nullopt;
  return out;
}

std::string format_ipv4(const Ipv4Octets& o) {
  // Every decoded peer goes through here: written by hand, it fits the short-string buffer and
  // allocates nothing.
  char text[15];
  // The 15 characters above are the longest case: four times three digits and three dots.
  size_t n = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i) text[n++] = '.';
    const unsigned v = o[i];
    if (v >= 100) text[n++] = char('0' + v / 100);
    // Tests the value, not the digit, so the middle zero of 105 is kept.
    if (v >= 10) text[n++] = char('0' + v / 10 % 10);
    text[n++] = char('0' + v % 10);
  }
  return std::string(text, n);
}

// Collects groups in two lists, then lays the first from the front and the second against the end,
// leaving zeros between. For "1::2:3", head is {1} and tail is {2, 3}, which fill words 0, 6 and
// 7. An empty text fails because a group is still awaited.
std::optional<Ipv6Octets> parse_ipv6(std::string_view text) {
  // Groups before and after the "::" (if any); an embedded IPv4 counts as two groups.
  std::array<uint16_t, 8> head{}, tail{};
  size_t head_n = 0, tail_n = 0;
  bool compressed = false;
  size_t pos = 0;

  if (text.starts_with("::")) {
    compressed = true;
    pos = 2;
  } else if (text.starts_with(":")) {
    return std::nullopt;
  }

  auto groups = [&]() -> std::array<uint16_t, 8>& { return compressed ? tail : head; };
  auto count = [&]() -> size_t& { return compressed ? tail_n : head_n; };

  bool need_group = !compressed;  // after a single ':' a group must follow
  while (pos < text.size()) {
    // Embedded IPv4 for the last 32 bits.
    size_t group_end = pos;
    while (group_end < text.size() && text[group_end] != ':') ++group_end;
    const std::string_view token = text.substr(pos, group_end - pos);
    if (token.find('.') != std::string_view::npos) {
      // A dotted part is accepted only as the last token.
      if (group_end != text.size()) return std::nullopt;
      auto v4 = parse_embedded_ipv4(token);
      // It needs room for two groups: after seven groups the sum is 9 and the text is refused.
      if (!v4 || head_n + tail_n + 2 > 8) return std::nullopt;
      groups()[count()++] = uint16_t(((*v4)[0] << 8) | (*v4)[1]);
      groups()[count()++] = uint16_t(((*v4)[2] << 8) | (*v4)[3]);
      pos = group_end;
      need_group = false;
      break;
    }
    if (token.empty() || token.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : token) {
      const int h = hex_value(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + unsigned(h);
    }
    // Keeps both lists within their eight entries.
    if (head_n + tail_n >= 8) return std::nullopt;
    groups()[count()++] = uint16_t(value);
    pos = group_end;
    need_group = false;
    if (pos == text.size()) break;
    // pos is at ':'
    if (pos + 1 < text.size() && text[pos + 1] == ':') {
      // A second "::" would leave the length of each gap open.
      if (compressed) return std::nullopt;
      compressed = true;
      // No group has to follow "::", so "1::" is complete, while "1:" fails on need_group.
      pos += 2;
    } else {
      ++pos;
      need_group = true;
    }
  }
  if (need_group) return std::nullopt;
  if (pos != text.size()) return std::nullopt;

  const size_t total = head_n + tail_n;
  // The "::" must stand for at least one group, hence at most 7 written ones; without it all 8 are
  // needed.
  if (compressed ? total > 7 : total != 8) return std::nullopt;

  std::array<uint16_t, 8> words{};
  for (size_t i = 0; i < head_n; ++i) words[i] = head[i];
  for (size_t i = 0; i < tail_n; ++i) words[8 - tail_n + i] = tail[i];
  Ipv6Octets out{};
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = uint8_t(words[i] >> 8);
    out[2 * i + 1] = uint8_t(words[i] & 0xFF);
  }
  return out;
}

std::string format_ipv6(const Ipv6Octets& o) {
  std::array<uint16_t, 8> w{};
  for (size_t i = 0; i < 8; ++i) w[i] = uint16_t((o[2 * i] << 8) | o[2 * i + 1]);

  // IPv4-mapped: ::ffff:a.b.c.d
  if (w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xFFFF) {
    return fmt::format("::ffff:{}.{}.{}.{}", o[12], o[13], o[14], o[15]);
  }

  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // Strictly greater, so the first of two equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0".
  if (best_len < 2) best_start = -1;

  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no further one is added.
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", w[i]);
  }
  return out;
}

}  // namespace meshquill_dht::ip_text
