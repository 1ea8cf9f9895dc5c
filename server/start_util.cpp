/*
 * Turns start options into what the server start needs: seed bytes, a protocol mode, a firewall
 * predicate and a masked form of a secret for output. The functions keep no state between calls.
 * Bad seed text raises no error here: decoding stops at the first bad pair and returns the bytes
 * so far, so the caller has to check the length.
 */
#include "server/start.hpp"

#include <cmath>

#include "jsval/utf8.hpp"

namespace server::start {

std::string mask_secret(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::size_t chars = 0;
  std::size_t kept = 0;  // bytes of the first 8 characters
  while (p != end) {
    (void)jsval::utf8::decode(p, end);
    ++chars;
    // decode has moved p past the eighth character, so the distance is a byte length: eight
    // two-byte characters keep 16 bytes, and the cut never splits a character.
    if (chars == 8) kept = static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(text.data()));
  }
  if (chars <= 8) return std::string(text);
  std::string out(text.substr(0, kept));
  out.append(chars - 8, '*');
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::uint8_t> decode_seed_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Rounds down to whole pairs, so 65 characters give 32 bytes and the last one is ignored.
  const std::size_t considered = text.size() / 2 * 2;
  out.reserve(considered / 2);
  for (std::size_t i = 0; i < considered; i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (lo < 0) break;
    // 1f gives 1 * 16 + 15 = 31; a plus sign in the high place counts as zero, so +a gives 10.
    if (hi >= 0) {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    } else if (text[i] == '+') {
      out.push_back(static_cast<std::uint8_t>(lo));
    } else {
      break;  // also every pair that is not two ASCII characters
    }
  }
  return out;
}

ProtocolMode protocol_mode(const std::optional<jsval::Value>& udp) {
  // Tested first because the text "both" is itself truthy and would otherwise select Udp.
  if (is_both(udp)) return ProtocolMode::Both;
  return jsval::value::is_truthy(udp) ? ProtocolMode::Udp : ProtocolMode::Tcp;
}

bool is_both(const std::optional<jsval::Value>& udp) {
  const std::string* text = udp ? udp->if_string() : nullptr;
  return text && *text == "both";
}

std::shared_ptr<const Firewall> private_firewall(const std::array<std::uint8_t, 32>& own_key) {
  // The key is captured by value because the predicate outlives this call.
  return std::make_shared<const Firewall>([own_key](const std::array<std::uint8_t, 32>& remote) { return remote != own_key; });
}

}  // namespace server::start
