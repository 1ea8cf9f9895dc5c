/*
 * Writes a Value as compact JSON by appending to one output string. The walk keeps a list of open
 * containers, and each step either closes the innermost one or writes its next child. Scalars,
 * keys and brackets go straight to the output, and a child that opens a container becomes the new
 * innermost one. String bytes that need no escape are copied as they stand, without a UTF-8 check.
 */
#include <cmath>
#include <vector>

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
    // Bytes from 0x80 up take this path too, so multi-byte characters stay whole.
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

// Writes a scalar, or the opening bracket of a container; true when a container was opened and
// still needs its elements and closing bracket.
bool append_open(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return false;
    case Kind::Boolean:
      out += v.as_bool() ? "true" : "false";
      return false;
    case Kind::Number: {
      const double d = v.as_number();
      // JSON has no NaN or Infinity, which append_js_string would write as words.
      if (std::isfinite(d))
        number::append_js_string(out, d);
      else
        out += "null";
      return false;
    }
    case Kind::String:
      append_quoted(out, v.as_string());
      return false;
    case Kind::Array:
      out += '[';
      return true;
    case Kind::Object:
      out += '{';
      return true;
  }
  return false;
}

// Iterative, one cursor per open container, so the depth of a value never meets the stack's.
void append_json(std::string& out, const Value& root) {
  if (!append_open(out, root)) return;
  struct Cursor {
    const Value* container;
    std::size_t next;
  };
  std::vector<Cursor> open{{&root, 0}};
  while (!open.empty()) {
    Cursor& c = open.back();
    const Value* child;
    if (const Array* a = c.container->if_array()) {
      if (c.next == a->size()) {
        out += ']';
        open.pop_back();
        continue;
      }
      if (c.next > 0) out += ',';
      // The cursor moves on before the child is opened, so the parent later resumes at the
      // following element.
      child = &(*a)[c.next++];
    } else {
      const Object& o = c.container->as_object();
      if (c.next == o.size()) {
        out += '}';
        open.pop_back();
        continue;
      }
      if (c.next > 0) out += ',';
      const Member& m = o[c.next++];
      append_quoted(out, m.key);
      out += ':';
      child = &m.value;
    }
    // This push may reallocate the list and leave c dangling, so c must not be used after it.
    if (append_open(out, *child)) open.push_back({child, 0});
  }
}

}  // namespace

std::string to_json_string(const Value& v) {
  std::string out;
  append_json(out, v);
  return out;
}

}  // namespace jsval::value
