// <fmt/format.h>, plus the promise that the formatting engine behind every fmt::format_to into a
// char buffer (memory buffers, strings, a formatter's output) is already compiled into libfmt.
// fmt 9 leaves that promise out of its header, so each file that wrote with format_to compiled the
// whole engine again: ten seconds and more per file in a sanitizer build. Include this instead of
// <fmt/format.h> wherever format_to is used.
//
// The symbol libfmt exports carries g++'s mangling of the template's signature; clang mangles
// the same signature differently and finds nothing there to link. A clang build (the fuzz build)
// gets its own copy of the engine instead, compiled once in diag.cpp.
#pragma once

#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
namespace fmt {
inline namespace v9 {
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>,
                                      locale_ref);
}  // namespace detail
}  // namespace v9
}  // namespace fmt
#endif
