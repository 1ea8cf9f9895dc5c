#pragma once
// Display and debug text of the package's values.
//
// Every error kind and wire value of the package has two texts: `message()`, what users and logs
// see, and `debug()`, the structured form used in diagnostic fields (`Name`, `Name(value)`,
// `Name { field: value }`, strings quoted and escaped). Both are reachable through fmt: "{}" gives
// the message and "{:?}" the debug form of any type that opts in with MESHQUILL_DHT_FORMATTER.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

namespace meshquill_dht::debug_form {

// Appends `text` quoted, with quotes, backslashes and control characters escaped.
void append_quoted(std::string& out, std::string_view text);

inline std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// fmt formatter for types with message() and debug(): "{}" -> message(), "{:?}" -> debug().
template <typename T>
struct Formatter {
  bool debug = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') ctx.on_error("invalid format specifier");
    return it;
  }

  template <typename Ctx>
  auto format(const T& value, Ctx& ctx) const {
    const std::string text = debug ? value.debug() : value.message();
    return fmt::format_to(ctx.out(), "{}", text);
  }
};

}  // namespace meshquill_dht::debug_form

// Use at global scope after the type is complete.
#define MESHQUILL_DHT_FORMATTER(Type) \
  template <>                         \
  struct fmt::formatter<Type> : ::meshquill_dht::debug_form::Formatter<Type> {}

namespace meshquill_dht::debug_form {

template <typename V, typename Variant>
struct is_alternative : std::false_type {};
template <typename V, typename... Ts>
struct is_alternative<V, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<V, Ts> || ...)> {};

}  // namespace meshquill_dht::debug_form

// The shared shape of the package's error kinds: a tagged value whose alternatives are the nested
// variant structs, declared in order (the kind's number is the alternative's index). Place it
// inside the class after the variant structs; the class then implements message() and debug().
#define MESHQUILL_DHT_ERROR_VARIANTS(Class, ...)                                                  \
 public:                                                                                          \
  using Variant = std::variant<__VA_ARGS__>;                                                      \
  template <typename V>                                                                           \
    requires ::meshquill_dht::debug_form::is_alternative<std::remove_cvref_t<V>, Variant>::value \
  Class(V&& v) : value_(std::forward<V>(v)) {}                                                    \
  std::size_t kind() const noexcept { return value_.index(); }                                    \
  template <typename V>                                                                           \
  bool is() const noexcept {                                                                      \
    return std::holds_alternative<V>(value_);                                                     \
  }                                                                                               \
  template <typename V>                                                                           \
  const V* get_if() const noexcept {                                                              \
    return std::get_if<V>(&value_);                                                               \
  }                                                                                               \
  const Variant& value() const noexcept { return value_; }                                        \
  std::string message() const;                                                                    \
  std::string debug() const;                                                                      \
                                                                                                  \
 private:                                                                                         \
  Variant value_;                                                                                 \
                                                                                                  \
 public:
