/*
 * Turns a GET into a reply: a folder becomes its HTML listing, a file becomes headers plus an open
 * handle with the number of bytes to send. serve_get first holds the path to the canonical root,
 * then classifies it, opens and measures the file, reads the Range value against that size, and
 * seeks if the range starts later in the file. Its stat, open and seek calls run as jobs on the
 * blocking pool. Size, range and body all refer to the one handle that open_job returned.
 */
#include "filemanager/route/get.hpp"

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "filemanager/codec/text.hpp"
#include "filemanager/route/listing.hpp"
#include "filemanager/route/safe.hpp"
#include "jsval/utf8.hpp"
#include "rt/blocking.hpp"

namespace filemanager::route::get {
namespace {

// Keys carry the dot and are lower case, since mime_type compares exactly. The count must follow
// the list: with a larger one the spare pairs would be empty, and an empty extension would match
// them and get an empty type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 41> kMimeTypes{{
    {".html", "text/html"},
    {".css", "text/css"},
    {".js", "application/javascript"},
    {".json", "application/json"},
    {".xml", "application/xml"},
    {".txt", "text/plain"},
    {".md", "text/markdown"},
    {".py", "text/x-python"},
    {".c", "text/x-c"},
    {".h", "text/x-c"},
    {".cpp", "text/x-c++src"},
    {".sh", "text/x-shellscript"},
    {".pdf", "application/pdf"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"},
    {".mp3", "audio/mpeg"},
    {".bmp", "image/bmp"},
    {".webp", "image/webp"},
    {".zip", "application/zip"},
    {".rar", "application/x-rar-compressed"},
    {".tar", "application/x-tar"},
    {".gz", "application/x-gzip"},
    {".bz2", "application/x-bzip2"},
    {".7z", "application/x-7z-compressed"},
    {".wav", "audio/x-wav"},
    {".ogg", "audio/ogg"},
    {".flac", "audio/x-flac"},
    {".m4a", "audio/x-m4a"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".ogv", "video/ogg"},
    {".avi", "video/x-msvideo"},
    {".mov", "video/quicktime"},
    {".wmv", "video/x-ms-wmv"},
    {".flv", "video/x-flv"},
    {".mkv", "video/x-matroska"},
    {".exe", "application/x-msdownload"},
}};

// Lower case as the table needs it: ASCII letters, and the Kelvin sign, whose lower case is "k".
std::string lower_extension(std::string_view ext) {
  std::string out;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    // The sign takes three bytes in UTF-8; i += 2 and the loop's own step pass over all of them,
    // so the sign between ".m" and "v" gives ".mkv".
    if (ext.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
  }
  return out;
}

std::uint64_t saturate(double v) {
  if (!(v > 0)) return 0;
  // The constant is 2 to the power 64. Converting a double that large to uint64_t is undefined
  // behaviour, so it is caught first. NaN already went to 0 above, as its comparison is false.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// What the file branch learnt on the blocking pool: a reply, or the open file and its size.
struct Opened {
  std::optional<RouteReply> reply;
  FileHandle file;
  std::uint64_t size = 0;
};

enum class Kind : std::uint8_t { Missing, Error, Folder, Link, File };

// stat follows links, so a link to a folder counts as Folder. File means everything else that
// exists, pipes and devices included; open_job refuses those later.
Kind classify(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? Kind::Missing : Kind::Error;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  return Kind::File;
}

}  // namespace

std::string_view mime_type(std::string_view extension) {
  for (const auto& [ext, type] : kMimeTypes)
    if (ext == extension) return type;
  return "application/octet-stream";
}

RangeResult parse_range(std::optional<std::string_view> value, std::uint64_t size) {
  if (!value || value->empty()) return NoRange{};
  std::string rest(*value);
  if (auto at = rest.find("bytes="); at != std::string::npos) rest.erase(at, 6);
  const std::size_t dash = rest.find('-');
  const std::string_view first = std::string_view(rest).substr(0, dash);
  std::optional<std::string_view> second;
  if (dash != std::string::npos) {
    std::string_view after = std::string_view(rest).substr(dash + 1);
    // The field stops at the next dash: for "0-99,200-299" it is "99,200", which reads as 99, so
    // the rest of the list has no effect.
    second = after.substr(0, after.find('-'));
  }
  const double dsize = static_cast<double>(size);
  const double start = codec::parse_int(first);
  // A missing or empty end means the last byte: "bytes=500-" of 1000 bytes gives 500 to 999.
  const double end = !second || second->empty() ? dsize - 1 : codec::parse_int(*second);
  // Comparisons with NaN are false, so an unreadable number passes on to the checks below, unless
  // the other one already reaches the size. For an empty file even a start of 0 ends here.
  if (start >= dsize || end >= dsize) return Unsatisfiable{};
  using codec::number_to_string;
  if (std::isnan(start))
    return codec::out_of_range_error("\"start\" is out of range. It must be an integer. Received " +
                                     number_to_string(start));
  if (std::isnan(end))
    return codec::out_of_range_error("\"end\" is out of range. It must be an integer. Received " +
                                     number_to_string(end));
  if (start > end)
    return codec::out_of_range_error("\"start\" is out of range. It must be <= \"end\" (here: " +
                                     number_to_string(end) + "). Received " + number_to_string(start));
  // start <= end holds here, and serve_get relies on it: its end - start + 1 is unsigned and would
  // wrap otherwise.
  return ByteRange{saturate(start), saturate(end)};
}

std::string content_disposition(std::string_view name) {
  std::string fallback;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const auto* end = p + name.size();
  while (p < end) {
    const char32_t c = jsval::utf8::decode(p, end);
    // One '_' stands for each decoded character that is not plain printable ASCII, so "é.txt"
    // becomes "_.txt". A quote or backslash would end or alter the quoted string, and control
    // characters such as CR and LF would break the header line.
    if (c == '"' || c == ';' || c == '\\' || c < 0x20 || c > 0x7E) fallback += '_';
    else fallback += static_cast<char>(c);
  }
  // The marks that RFC 5987 lets stand unencoded. The apostrophe, '*' and '%' are not among them,
  // since the first and last have a meaning in the value itself. "é" becomes "%C3%A9".
  static constexpr std::string_view kKept = "!#$&+-.^_`|~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(ch) != std::string_view::npos) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

RouteReply range_not_satisfiable(std::uint64_t size) {
  HttpResponse r;
  r.status = 416;
  r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
  return Reply{std::move(r)};
}

// The arguments are taken by value because the coroutine suspends while pool jobs run, and a
// reference could outlive what it names.
asio::awaitable<RouteReply> serve_get(std::shared_ptr<const FilemanagerState> state, std::string path,
                                      std::string target, std::optional<std::string> range) {
  const bool safe = state->safe_mode();
  if (!state->containment_root) co_return plain(403, "Forbidden");
  const bool inside = co_await safe::canonical_within(path, *state->containment_root);
  if (!inside) co_return plain(403, "Forbidden");
  auto classify_job = [path] { return classify(path); };
  auto kind = co_await rt::spawn_blocking(std::move(classify_job));
  if (!kind) co_return plain(500, "Internal Server Error");
  switch (*kind) {
    case Kind::Missing:
      co_return plain(404, "File Not Found");
    case Kind::Error:
      co_return plain(500, "Internal Server Error");
    case Kind::Link:
      co_return safe ? plain(403, "Forbidden") : RouteReply{NoReply{}};
    case Kind::Folder: {
      auto page = co_await listing::render_page(state, path, target);
      if (!page) co_return plain(500, "Internal Server Error");
      HttpResponse r;
      r.headers.emplace_back("Content-Type", "text/html");
      r.body = std::move(*page);
      co_return Reply{std::move(r)};
    }
    case Kind::File:
      break;
  }
  const std::string name = codec::basename(path);
  const std::string content_type(mime_type(lower_extension(codec::extname(name))));

  // The file is opened and checked before its size is read, in both modes: what is sent is the
  // very file that passed the checks. Only regular files are opened (a FIFO's open would wait).
  auto open_job = [path, root = *state->containment_root, safe]() -> Opened {
    Opened o;
    struct stat st{};
    // The path may have changed since classify ran, so its type is looked at again right before
    // the open.
    if (::stat(path.c_str(), &st) != 0) {
      o.reply = plain(500, "Error reading file.");
      return o;
    }
    if (!S_ISREG(st.st_mode)) {
      o.reply = plain(403, "Forbidden");
      return o;
    }
    auto file = safe::open_verified_sync(path, root);
    if (!file) {
      // Outside safe mode a file that cannot be opened for the stream gets no reply.
      o.reply = safe || safe::open_regular(path) ? plain(403, "Forbidden") : RouteReply{NoReply{}};
      return o;
    }
    // Asks the open handle and not the path, so the size belongs to the file that will be sent
    // even if the name now points elsewhere.
    if (::fstat(::fileno(file->get()), &st) != 0) {
      o.reply = plain(500, "Error reading file.");
      return o;
    }
    o.file = std::move(*file);
    o.size = static_cast<std::uint64_t>(st.st_size);
    return o;
  };
  auto opened = co_await rt::spawn_blocking(std::move(open_job));
  if (!opened) co_return plain(500, "Error reading file.");
  if (opened->reply) co_return std::move(*opened->reply);
  const std::uint64_t size = opened->size;

  std::optional<std::string_view> range_value;
  if (range) range_value = *range;
  RangeResult parsed = parse_range(range_value, size);
  if (std::holds_alternative<Unsatisfiable>(parsed)) co_return range_not_satisfiable(size);
  // A range that cannot be read is the request's failure, which the connection answers with 400.
  if (auto* failure = std::get_if<std::string>(&parsed)) co_return Failure{std::move(*failure)};
  const auto* byte_range = std::get_if<ByteRange>(&parsed);
  const std::uint64_t start = byte_range ? byte_range->start : 0;
  // end is inclusive: 0 to 499 makes 500 bytes.
  const std::uint64_t length = byte_range ? byte_range->end - byte_range->start + 1 : size;

  // Shared with the seek job, which may outlive this request when the connection is dropped.
  SharedFile file = std::move(opened->file);
  if (start > 0) {
    auto seek_job = [file, start] { return ::fseeko(file.get(), static_cast<off_t>(start), SEEK_SET) == 0; };
    auto sought = co_await rt::spawn_blocking(std::move(seek_job));
    // Outside safe mode a failed seek gets no reply, as with a file that cannot be opened.
    if (!sought || !*sought) co_return safe ? plain(500, "Error reading file.") : RouteReply{NoReply{}};
  }
  HttpResponse r;
  const std::string disposition = content_disposition(name);
  if (byte_range) {
    r.status = 206;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(byte_range->start) + "-" +
                                                std::to_string(byte_range->end) + "/" + std::to_string(size));
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.headers.emplace_back("Content-Length", std::to_string(length));
    r.headers.emplace_back("Content-Type", content_type);
    r.headers.emplace_back("Content-Disposition", disposition);
  } else {
    r.status = 200;
    r.headers.emplace_back("Content-Length", std::to_string(length));
    r.headers.emplace_back("Content-Type", content_type);
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.headers.emplace_back("Content-Disposition", disposition);
  }
  // length is also the Content-Length sent above; the two must stay equal, or the client would
  // wait for missing bytes or misread extra ones.
  r.body = FileBody{std::move(file), length};
  co_return Reply{std::move(r)};
}

}  // namespace filemanager::route::get
