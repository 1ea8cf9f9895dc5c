/*
 * Implements script values, their errors, and the operations that walk whole values. Containers
 * sit in reference-counted blocks, so reads go straight to the shared items while writes pass
 * through mut, which first makes a private copy if another owner exists. Destruction, equality and
 * string conversion use explicit work lists in place of recursion, so deep nesting costs heap
 * memory and not stack. The Value destructor depends on Teardown to empty a container of its
 * nested containers before the container itself is freed.
 */
#include "jsval/value.hpp"

#include <atomic>
#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

#include "jsval/number.hpp"

namespace jsval {

// Moves the nested containers of a solely owned container into a work list, so that freeing a
// deep tree takes a loop instead of one stack frame per level.
class Teardown {
 public:
  // Lets the destructor skip the work list when there is nothing deep to free. A shared container
  // counts as having nothing, because dropping one reference leaves its items alive.
  static bool has_nested(const Value& v) noexcept {
    if (const auto* a = std::get_if<Value::ArrayRef>(&v.v_)) {
      // The null test must come first, since sole_owner reads the count through the pointer.
      if (!a->get() || !a->sole_owner()) return false;
      for (const Value& e : **a)
        if (is_container(e)) return true;
    } else if (const auto* o = std::get_if<Value::ObjectRef>(&v.v_)) {
      if (!o->get() || !o->sole_owner()) return false;
      for (const Member& m : **o)
        if (is_container(m.value)) return true;
    }
    return false;
  }

  // Moved-out elements become null, so what stays behind is scalars and empty containers, which
  // can be freed without going deeper.
  static void steal(Value& v, std::vector<Value>& work) {
    if (auto* a = std::get_if<Value::ArrayRef>(&v.v_)) {
      if (!a->get() || !a->sole_owner()) return;
      // Sole ownership was checked just above, so mut hands out the items without copying them.
      for (Value& e : a->mut())
        if (is_container(e)) work.push_back(std::move(e));
    } else if (auto* o = std::get_if<Value::ObjectRef>(&v.v_)) {
      if (!o->get() || !o->sole_owner()) return;
      for (Member& m : o->mut())
        if (is_container(m.value)) work.push_back(std::move(m.value));
    }
  }

 private:
  static bool is_container(const Value& v) noexcept {
    if (const auto* a = std::get_if<Value::ArrayRef>(&v.v_)) return a->get() && !(**a).empty();
    if (const auto* o = std::get_if<Value::ObjectRef>(&v.v_)) return o->get() && !(**o).empty();
    return false;
  }
};

// The items go into a new block with a count of one, so the new Value can be written to without a
// copy.
Value::Value(Array a) : v_(ArrayRef(std::move(a))) {}
Value::Value(Object o) : v_(ObjectRef(std::move(o))) {}

Value::~Value() {
  // Indexes 0 to 3 are null, boolean, number and string, which hold no other values.
  if (v_.index() < 4 || !Teardown::has_nested(*this)) return;
  std::vector<Value> work;
  Teardown::steal(*this, work);
  while (!work.empty()) {
    // v dies at the end of each pass, after steal has taken its nested containers, so its own
    // destructor returns early. For [[[1]]] the list holds [[1]], then [1], then nothing.
    Value v = std::move(work.back());
    work.pop_back();
    Teardown::steal(v, work);
  }
}

std::optional<bool> Value::if_bool() const noexcept {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}
std::optional<double> Value::if_number() const noexcept {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}
const std::string* Value::if_string() const noexcept { return std::get_if<std::string>(&v_); }
const Array* Value::if_array() const noexcept {
  const ArrayRef* p = std::get_if<ArrayRef>(&v_);
  return p ? p->get() : nullptr;
}
const Object* Value::if_object() const noexcept {
  const ObjectRef* p = std::get_if<ObjectRef>(&v_);
  return p ? p->get() : nullptr;
}

// A kind mismatch throws std::bad_variant_access. If the storage was shared, the Value now has a
// new block, and pointers taken from it earlier still refer to the old one.
Array& Value::array_mut() { return std::get<ArrayRef>(v_).mut(); }
Object& Value::object_mut() { return std::get<ObjectRef>(v_).mut(); }

const Value* Value::find(std::string_view key) const noexcept {
  const Object* o = if_object();
  if (!o) return nullptr;
  for (const Member& m : *o)
    if (m.key == key) return &m.value;
  return nullptr;
}

// The new value is taken by copy or move before the object changes, so it may come from this same
// object. The returned reference lasts until a later append reallocates the entries.
Value& Value::set(std::string_view key, Value v) {
  Object& o = object_mut();
  for (Member& m : o)
    if (m.key == key) return m.value = std::move(v);
  o.push_back(Member{std::string(key), std::move(v)});
  return o.back().value;
}

void Value::push_back(Value v) { array_mut().push_back(std::move(v)); }

// --- JsError ----------------------------------------------------------------------------------

namespace {
// Indexed by the numeric value of JsError::Kind, so the order must match that enum.
constexpr std::string_view kErrorKindNames[] = {"TypeError", "SyntaxError", "RangeError"};
}

std::string_view kind_name(JsError::Kind kind) noexcept {
  return kErrorKindNames[static_cast<std::size_t>(kind)];
}

JsError JsError::type_error(std::string message) { return {Kind::TypeError, {}, std::move(message)}; }
JsError JsError::syntax_error(std::string message) {
  return {Kind::SyntaxError, {}, std::move(message)};
}
JsError JsError::range_error(std::string code, std::string message) {
  return {Kind::RangeError, std::move(code), std::move(message)};
}

std::optional<std::string_view> JsError::code() const noexcept {
  if (kind_ != Kind::RangeError) return std::nullopt;
  return std::string_view(code_);
}

std::string_view JsError::kind_name() const noexcept { return jsval::kind_name(kind_); }

std::string JsError::to_string() const {
  std::string out(kind_name());
  if (kind_ == Kind::RangeError) {
    out += " [";
    out += code_;
    out += ']';
  }
  out += ": ";
  out += message_;
  return out;
}

// --- whole-value operations -------------------------------------------------------------------

Value clone_value(const Value& v) { return v; }

// Moving into a local makes the release happen before this function returns and leaves the
// argument null.
void drop_value(Value&& v) { Value gone(std::move(v)); }

// Iterative, like every walk over a whole value: trees built from dotted command-line keys can
// be far deeper than a thread's stack.
bool value_eq(const Value& a, const Value& b) noexcept {
  // Pairs of values still to be compared. They point into both trees, which must not change during
  // the walk.
  std::vector<std::pair<const Value*, const Value*>> pending;
  const Value* x = &a;
  const Value* y = &b;
  for (;;) {
    // Has to come before the checked accessors below, which would throw on a mismatch and end the
    // program from a noexcept function.
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Kind::Null:
        break;
      case Kind::Boolean:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Kind::Number:
        // NaN is unequal to itself, so a value containing NaN does not equal its own copy.
        if (!(x->as_number() == y->as_number())) return false;
        break;
      case Kind::String:
        if (x->as_string() != y->as_string()) return false;
        break;
      case Kind::Array: {
        const Array& xs = x->as_array();
        const Array& ys = y->as_array();
        // Equal sizes make the shared index below valid for both arrays.
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case Kind::Object: {
        const Object& xs = x->as_object();
        const Object& ys = y->as_object();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) {
          // Keys are compared position by position, so {a:1, b:2} and {b:2, a:1} are different.
          if (xs[i].key != ys[i].key) return false;
          pending.emplace_back(&xs[i].value, &ys[i].value);
        }
        break;
      }
    }
    if (pending.empty()) return true;
    // The newest pair comes first; the order affects only how soon a difference is found, not the
    // result.
    std::tie(x, y) = pending.back();
    pending.pop_back();
  }
}

namespace value {

bool is_truthy(const Value& v) noexcept {
  switch (v.kind()) {
    case Kind::Null:
      return false;
    case Kind::Boolean:
      return v.as_bool();
    case Kind::Number: {
      const double d = v.as_number();
      return d != 0 && !std::isnan(d);
    }
    case Kind::String:
      return !v.as_string().empty();
    case Kind::Array:
    case Kind::Object:
      return true;
  }
  return false;
}

namespace {

void append_scalar_js_string(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case Kind::Number:
      number::append_js_string(out, v.as_number());
      break;
    case Kind::String:
      out += v.as_string();
      break;
    // Arrays never arrive here from append_js_string, which walks them itself.
    case Kind::Array:
      break;
    case Kind::Object:
      out += "[object Object]";
      break;
  }
}

// Nested arrays join into the same comma list, so the walk keeps one cursor per open array.
void append_js_string(std::string& out, const Value& root) {
  // A null root is written as "null" here, whereas a null inside an array adds no text.
  if (!root.is_array()) return append_scalar_js_string(out, root);
  struct Cursor {
    const Array* items;
    std::size_t next;
  };
  std::vector<Cursor> open{{&root.as_array(), 0}};
  while (!open.empty()) {
    Cursor& c = open.back();
    if (c.next == c.items->size()) {
      open.pop_back();
      continue;
    }
    // The comma is written before the element is looked at, so nulls and empty arrays keep their
    // place: [1,null,2] gives "1,,2" and [1,[2,3],[]] gives "1,2,3,".
    if (c.next > 0) out += ',';
    // Advance the cursor now: opening a nested array may reallocate the list and invalidate c.
    const Value& e = (*c.items)[c.next++];
    if (e.is_array())
      open.push_back({&e.as_array(), 0});
    else if (!e.is_null())
      append_scalar_js_string(out, e);
  }
}

}  // namespace

std::string to_js_string(const Value& v) {
  std::string out;
  append_js_string(out, v);
  return out;
}

std::expected<const Value*, JsError> get_property(const Value& v, std::string_view name) {
  if (v.is_null()) {
    std::string msg = "Cannot read properties of null (reading '";
    msg += name;
    msg += "')";
    return std::unexpected(JsError::type_error(std::move(msg)));
  }
  // For kinds other than object find returns nullptr, so only null produces an error.
  return v.find(name);
}

}  // namespace value

}  // namespace jsval
