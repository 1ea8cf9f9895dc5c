#pragma once
// Replies: the response record that handlers build and the writer that puts it on the wire. The
// writer builds the head itself (status line, the handler's headers once checked, Date, the
// connection's fate, chunked coding when no length is announced), then sends the body: nothing,
// a byte block, or an open file streamed in 64 KiB blocks.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "filemanager/stream.hpp"

namespace filemanager {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f) std::fclose(f);
  }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// An open file shared with the blocking jobs that read or position it: a job that outlives the
// wait for it (the connection was dropped) still holds the file.
using SharedFile = std::shared_ptr<std::FILE>;

// An open file whose next `count` bytes, from its current position, are the body.
struct FileBody {
  SharedFile file;
  std::uint64_t count = 0;
};

// Empty, a byte block, or a file.
using ResponseBody = std::variant<std::monostate, std::string, FileBody>;

struct HttpResponse {
  std::uint16_t status = 200;
  std::optional<std::string> reason;  // replaces the table's reason phrase when set
  // Written in order; texts hold characters up to U+00FF, as UTF-8.
  std::vector<std::pair<std::string, std::string>> headers;
  ResponseBody body;
};

struct ResponseError {
  enum class Kind : std::uint8_t { Io, InvalidHeader };
  static ResponseError of_io(IoError e) {
    ResponseError r;
    r.io = std::move(e);
    return r;
  }
  static ResponseError invalid_header(std::string name) {
    ResponseError r;
    r.kind = Kind::InvalidHeader;
    r.header = std::move(name);
    return r;
  }
  Kind kind = Kind::Io;
  IoError io;          // Io
  std::string header;  // InvalidHeader: the header's name
};

namespace http::response {

inline constexpr std::size_t kFileBlock = 65536;

// The reason phrase of a status: the fixed table, "Unknown" for the rest.
std::string_view reason_phrase(std::uint16_t status);

// The name of the first header that may not be sent, if any.
std::optional<std::string> invalid_header(const HttpResponse& r);

// The head's bytes (ISO-8859-1) for a checked response with the given date, keep and chunked.
std::string build_head(const HttpResponse& r, std::string_view date, bool keep, bool chunked);

// Writes the reply; returns whether the connection may stay open.
asio::awaitable<std::expected<bool, ResponseError>> write_response(Stream& out, HttpResponse r, bool keep_alive_wish,
                                                                   bool http10, bool head_only);

}  // namespace http::response
}  // namespace filemanager
