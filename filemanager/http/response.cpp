/*
 * Puts one reply on a stream. write_response checks the headers first, so a bad one is reported
 * before a byte goes out, then decides between a known length, chunked coding and ending by close,
 * and sends the head followed by the body. Header values are held as UTF-8 and go out as Latin-1,
 * through the same to_latin1 in the check and in build_head. Files are read block by block on the
 * blocking pool, and each block is written before the next is read.
 */
#include "filemanager/http/response.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "filemanager/http/date.hpp"
#include "filemanager/http/head.hpp"
#include "rt/blocking.hpp"

namespace filemanager::http::response {
namespace {

// Decodes the UTF-8 text into Latin-1 bytes; nothing when a character is above U+00FF, is a
// control character other than tab, or the text is not well-formed.
std::optional<std::string> to_latin1(std::string_view text, bool check) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    unsigned code = c;
    if (c >= 0x80) {
      // Only two-byte sequences can encode U+0080 to U+00FF, so any other lead byte ends the
      // decoding; so does a lead byte with nothing after it.
      if ((c & 0xE0) != 0xC0 || i + 1 == text.size()) return std::nullopt;
      const auto c2 = static_cast<unsigned char>(text[i + 1]);
      if ((c2 & 0xC0) != 0x80) return std::nullopt;
      code = ((c & 0x1Fu) << 6) | (c2 & 0x3Fu);
      // 0xC3 0xA9 gives 0xE9 and passes; the overlong 0xC0 0x80 gives 0 and 0xC4 0x80 gives 0x100,
      // so both are refused.
      if (code < 0x80 || code > 0xFF) return std::nullopt;
      ++i;
    }
    if (check && code != '\t' && (code < 0x20 || code == 0x7F)) return std::nullopt;
    out.push_back(static_cast<char>(code));
  }
  return out;
}

bool valid_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return head::is_token_char(static_cast<unsigned char>(c)); });
}

asio::awaitable<std::expected<bool, ResponseError>> fail_io(IoError e) {
  co_return std::unexpected(ResponseError::of_io(std::move(e)));
}

asio::awaitable<IoResult<void>> write_chunk(Stream& out, std::span<const std::uint8_t> bytes) {
  // The size is in hex, so a full block is announced as 10000. bytes must not be empty, since a
  // chunk of size 0 marks the end of the body.
  auto size_line = fmt::format("{:x}\r\n", bytes.size());
  if (auto w = co_await write_all(out, size_line); !w) co_return w;
  if (auto w = co_await write_all(out, bytes); !w) co_return w;
  co_return co_await write_all(out, std::string_view("\r\n"));
}

constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Sends `count` bytes of the file in blocks of at most 64 KiB, read on the blocking pool. Each
// read job holds the block and the file too: when the connection is dropped while a read runs,
// the read finishes into memory that is still there.
asio::awaitable<IoResult<void>> stream_file_body(Stream& out, FileBody& f, bool chunked) {
  const std::shared_ptr<std::uint8_t[]> block = std::make_shared_for_overwrite<std::uint8_t[]>(kFileBlock);
  std::uint64_t remaining = f.count;
  while (remaining > 0) {
    // A count of 70000 is sent as 65536 and then 4464 bytes, provided the reads come back full.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kFileBlock));
    auto job = [file = f.file, block, want]() -> IoResult<std::size_t> {
      const std::size_t n = std::fread(block.get(), 1, want, file.get());
      if (n == 0 && std::ferror(file.get())) return std::unexpected(IoError{IoKind::Other, "file read failed"});
      return n;
    };
    auto read = co_await rt::spawn_blocking(std::move(job));
    if (!read) co_return std::unexpected(IoError{IoKind::Other, "blocking pool closed"});
    if (!*read) co_return std::unexpected(std::move(read->error()));
    const std::size_t k = **read;
    // The file ended before count bytes were sent, so the body cannot be completed. Returning here
    // also keeps the last chunk from being written, which would make a short body look whole.
    if (k == 0) co_return std::unexpected(IoError{IoKind::UnexpectedEof, "unexpected end of file"});
    remaining -= k;
    const std::span<const std::uint8_t> bytes(block.get(), k);
    IoResult<void> w;
    if (chunked) {
      w = co_await write_chunk(out, bytes);
    } else {
      w = co_await write_all(out, bytes);
    }
    if (!w) co_return w;
  }
  if (chunked) co_return co_await write_all(out, kLastChunk);
  co_return IoResult<void>{};
}

}  // namespace

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

std::optional<std::string> invalid_header(const HttpResponse& r) {
  for (const auto& [name, value] : r.headers)
    if (!valid_name(name) || !to_latin1(value, true)) return name;
  return std::nullopt;
}

std::string build_head(const HttpResponse& r, std::string_view date, bool keep, bool chunked) {
  std::string head = fmt::format("HTTP/1.1 {} ", r.status);
  if (r.reason) head += to_latin1(*r.reason, false).value_or(*r.reason);
  else head += reason_phrase(r.status);
  head += "\r\n";
  for (const auto& [name, value] : r.headers) {
    head += name;
    head += ": ";
    // Dereferenced without a test: invalid_header must have returned nothing for r before this
    // runs.
    head += *to_latin1(value, true);
    head += "\r\n";
  }
  head += "Date: ";
  head += date;
  head += "\r\n";
  head += keep ? "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\n" : "Connection: close\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  return head;
}

// r is taken by value and lives in the coroutine frame, so the body's bytes stay valid through
// every suspended write; out is a reference and must outlive the call.
asio::awaitable<std::expected<bool, ResponseError>> write_response(Stream& out, HttpResponse r, bool keep_alive_wish,
                                                                   bool http10, bool head_only) {
  if (auto bad = invalid_header(r))
    co_return std::unexpected(ResponseError::invalid_header(std::move(*bad)));
  const bool has_length = std::any_of(r.headers.begin(), r.headers.end(),
                                      [](const auto& h) { return head::equals_ignore_case(h.first, "content-length"); });
  // Chunked coding is for a body of unannounced length to an HTTP/1.1 client; HTTP/1.0 does not
  // know it, and a head-only reply has no body to frame.
  const bool chunked = !has_length && !http10 && !head_only;
  // An HTTP/1.0 body without a length ends where the connection closes, so keeping it open would
  // leave the client waiting.
  const bool keep = keep_alive_wish && (has_length || !http10 || head_only);
  const std::string head = build_head(r, date::http_date(), keep, chunked);
  if (auto w = co_await write_all(out, head); !w) co_return co_await fail_io(std::move(w.error()));
  if (head_only) co_return keep;

  IoResult<void> sent;
  if (auto* bytes = std::get_if<std::string>(&r.body)) {
    const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    if (!chunked) {
      sent = co_await write_all(out, b);
    } else if (!b.empty()) {
      sent = co_await write_chunk(out, b);
      if (sent) sent = co_await write_all(out, kLastChunk);
    } else {
      // Going through write_chunk as well would send the terminator twice, as an empty chunk has
      // the same bytes.
      sent = co_await write_all(out, kLastChunk);
    }
  } else if (auto* file = std::get_if<FileBody>(&r.body)) {
    sent = co_await stream_file_body(out, *file, chunked);
  } else if (chunked) {
    sent = co_await write_all(out, kLastChunk);
  }
  // The head is already out by now, so a failure here can no longer be turned into a different
  // reply.
  if (!sent) co_return co_await fail_io(std::move(sent.error()));
  co_return keep;
}

}  // namespace filemanager::http::response
