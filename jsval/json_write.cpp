#include <cmath>

#include "jsval/number.hpp"
#include "jsval/value.hpp"

namespace jsval::value {

namespace {

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case Kind::Number: {
      const double d = v.as_number();
      if (std::isfinite(d))
        number::append_js_string(out, d);
      else
        out += "null";
      break;
    }
    case Kind::String:
      append_quoted(out, v.as_string());
      break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        append_json(out, e);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, m.key);
        out += ':';
        append_json(out, m.value);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string to_json_string(const Value& v) {
  std::string out;
  append_json(out, v);
  return out;
}

}  // namespace jsval::value
