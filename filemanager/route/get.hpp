#pragma once
// GET: a folder gets its listing page, a regular file is offered for download, whole or as one
// byte range, streamed from the open file by the response writer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "filemanager/route.hpp"
#include "filemanager/state.hpp"

namespace filemanager::route::get {

// The Content-Type of a lower-cased extension (".txt"), "application/octet-stream" for others.
std::string_view mime_type(std::string_view extension);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};
struct NoRange {
  bool operator==(const NoRange&) const = default;
};
struct Unsatisfiable {
  bool operator==(const Unsatisfiable&) const = default;
};
// None, a range, unsatisfiable, or a failure text.
using RangeResult = std::variant<NoRange, ByteRange, Unsatisfiable, std::string>;

// A Range value read the lenient way: "bytes=" removed once, the first two '-' fields read as
// integers; only the first range of a list is served.
RangeResult parse_range(std::optional<std::string_view> value, std::uint64_t size);

// The Content-Disposition value: RFC 6266 with an ASCII fallback and filename* in RFC 5987
// encoding, so every name can be sent.
std::string content_disposition(std::string_view name);

RouteReply range_not_satisfiable(std::uint64_t size);

// Answers a GET that the gate let through.
asio::awaitable<RouteReply> serve_get(std::shared_ptr<const FilemanagerState> state, std::string path,
                                      std::string target, std::optional<std::string> range);

}  // namespace filemanager::route::get
