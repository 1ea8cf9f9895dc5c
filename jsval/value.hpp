#pragma once
// Script values: null, boolean, number, string, array and object (keys kept in insertion order),
// with the scripting language's truthiness, string conversion and property reads.
//
// Arrays and objects live in shared immutable storage: copying a Value is cheap (a reference
// count) and behaves as a deep copy, because every mutable access first takes a private copy
// of a shared container. Values may be moved and copied freely between threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

namespace jsval {

class Value;
struct Member;

using Array = std::vector<Value>;
// Entries in insertion order; lookups take the first entry whose key matches byte for byte.
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

namespace detail {

// Reference-counted immutable storage of an array or object. A holder may write only when it is
// the sole owner; the acquire load of the count orders that write after every other former
// owner's last read (their release decrement).
template <class T>
class Shared {
 public:
  explicit Shared(T items);
  Shared(const Shared& o) noexcept : p_(o.p_) {
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Shared(Shared&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Shared& operator=(Shared o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Shared();

  const T& operator*() const noexcept { return p_->items; }
  const T* get() const noexcept { return p_ ? &p_->items : nullptr; }
  bool sole_owner() const noexcept { return p_->refs.load(std::memory_order_acquire) == 1; }
  // Writable access: copies the items first when they are shared.
  T& mut();

 private:
  struct Block {
    std::atomic<std::size_t> refs;
    T items;
  };
  Block* p_;
};

}  // namespace detail

class Value {
 public:
  Value() noexcept = default;  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T n) noexcept : v_(static_cast<double>(n)) {}
  Value(char) = delete;  // neither a number nor a one-character string: say which
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(Array a);
  Value(Object o);

  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  // A moved-from Value is null.
  Value(Value&& o) noexcept : v_(std::move(o.v_)) { o.v_.emplace<0>(); }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      v_ = std::move(o.v_);
      o.v_.emplace<0>();
    }
    return *this;
  }
  // Tears deep trees down without recursion.
  ~Value();

  static Value array() { return Value(Array{}); }
  static Value object();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Boolean; }
  bool is_number() const noexcept { return kind() == Kind::Number; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Checked accessors: the kind must match (std::bad_variant_access otherwise).
  bool as_bool() const { return std::get<bool>(v_); }
  double as_number() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return *std::get<ArrayRef>(v_); }
  const Object& as_object() const { return *std::get<ObjectRef>(v_); }

  // Probes: nullptr / nullopt when the kind differs.
  std::optional<bool> if_bool() const noexcept;
  std::optional<double> if_number() const noexcept;
  const std::string* if_string() const noexcept;
  const Array* if_array() const noexcept;
  const Object* if_object() const noexcept;

  // Mutable access to the container or text (unshares a shared container first). The kind must
  // match.
  std::string& string_mut() { return std::get<std::string>(v_); }
  Array& array_mut();
  Object& object_mut();

  // Object lookup: the first entry with this key, or nullptr (also for every other kind).
  const Value* find(std::string_view key) const noexcept;
  // Object store: replaces the value of the first entry with this key in place, or appends a
  // new entry. Returns the stored value. The value must be an object.
  Value& set(std::string_view key, Value v);
  // Array append. The value must be an array.
  void push_back(Value v);

 private:
  using ArrayRef = detail::Shared<Array>;
  using ObjectRef = detail::Shared<Object>;
  // Alternative order matches Kind.
  std::variant<std::monostate, bool, double, std::string, ArrayRef, ObjectRef> v_;

  friend class Teardown;
};

struct Member {
  std::string key;
  Value value;
};

inline Value Value::object() { return Value(Object{}); }

namespace detail {

template <class T>
Shared<T>::Shared(T items) : p_(new Block{{1}, std::move(items)}) {}

template <class T>
Shared<T>::~Shared() {
  if (p_ && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
}

template <class T>
T& Shared<T>::mut() {
  if (!sole_owner()) *this = Shared(T(p_->items));
  return p_->items;
}

}  // namespace detail

// The scripting language's error values.
class JsError {
 public:
  enum class Kind : std::uint8_t { TypeError, SyntaxError, RangeError };

  static JsError type_error(std::string message);
  static JsError syntax_error(std::string message);
  // Only a RangeError carries a code, and it always carries one.
  static JsError range_error(std::string code, std::string message);

  Kind kind() const noexcept { return kind_; }
  // The code of a RangeError; nullopt for the other kinds.
  std::optional<std::string_view> code() const noexcept;
  // The bare message, without kind or code.
  const std::string& message() const noexcept { return message_; }
  // "TypeError", "SyntaxError" or "RangeError".
  std::string_view kind_name() const noexcept;
  // The printed form: "TypeError: msg", "SyntaxError: msg", "RangeError [CODE]: msg".
  std::string to_string() const;

  friend bool operator==(const JsError&, const JsError&) = default;

 private:
  JsError(Kind k, std::string code, std::string message)
      : kind_(k), code_(std::move(code)), message_(std::move(message)) {}
  Kind kind_;
  std::string code_;
  std::string message_;
};

std::string_view kind_name(JsError::Kind kind) noexcept;

// A deep copy (cheap: containers are shared until one side changes them).
Value clone_value(const Value& v);
// Frees the value and everything under it.
void drop_value(Value&& v);
// Structural equality: kinds equal, numbers by IEEE equality (NaN != NaN, +0 == -0), strings
// and keys byte for byte, arrays and objects element by element in order.
bool value_eq(const Value& a, const Value& b) noexcept;
inline bool operator==(const Value& a, const Value& b) noexcept { return value_eq(a, b); }

namespace value {

// Truthiness: absent, null, false, +0, -0, NaN and "" are false; everything else is true
// (empty arrays and objects included).
bool is_truthy(const Value& v) noexcept;
inline bool is_truthy(const Value* v) noexcept { return v != nullptr && is_truthy(*v); }
inline bool is_truthy(const std::optional<Value>& v) noexcept { return v && is_truthy(*v); }

// ToString: "null", "true"/"false", number text, the string itself, array elements joined by
// "," (null elements as ""), "[object Object]" for objects.
std::string to_js_string(const Value& v);

// Property read: nullptr when absent; on null a TypeError
// "Cannot read properties of null (reading '<name>')".
std::expected<const Value*, JsError> get_property(const Value& v, std::string_view name);

// Compact JSON text: no whitespace, entries in insertion order, non-finite numbers as null.
std::string to_json_string(const Value& v);

}  // namespace value

}  // namespace jsval

// Formats a JsError as its printed form.
template <>
struct fmt::formatter<jsval::JsError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class FormatContext>
  auto format(const jsval::JsError& e, FormatContext& ctx) const {
    const std::string text = e.to_string();
    auto out = ctx.out();
    for (char c : text) *out++ = c;
    return out;
  }
};
