// JSON reader: never crashes; bytes that are not UTF-8 read exactly as their U+FFFD-replaced
// form; whatever it accepts prints as JSON that reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jsval/json_parse.hpp"
#include "jsval/utf8.hpp"

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "json fuzz: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace jsval;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = json_parse::parse(text);
  const auto lossy = json_parse::parse(utf8::to_valid(text));
  check(first.has_value() == lossy.has_value(), "lossy form parses differently", text);
  if (!first) {
    check(first.error().kind() == JsError::Kind::SyntaxError, "not a SyntaxError", text);
    check(first.error() == lossy.error(), "lossy form fails differently", text);
    return 0;
  }
  const std::string json = value::to_json_string(*first);
  check(json == value::to_json_string(*lossy), "lossy form reads differently", text);
  const auto again = json_parse::parse(json);
  check(again.has_value(), "written JSON does not read back", text);
  check(value::to_json_string(*again) == json, "written JSON changes on a second round", text);
  (void)value::to_js_string(*first);
  return 0;
}
