/*
 * Handles the creation form from raw body to redirect. The form fields are checked first, then the
 * path they give is tested against the root by its text, and after that on disk with links
 * resolved. What remains below the root goes, piece by piece, to safe::create_below, which checks
 * each folder again as it opens it. Disk work runs on the blocking pool, and each refusal ends the
 * coroutine with its own status.
 */
#include "filemanager/route/post.hpp"

#include <vector>

#include "filemanager/codec.hpp"
#include "filemanager/codec/jspath.hpp"
#include "filemanager/route/listing.hpp"
#include "filemanager/route/safe.hpp"
#include "jsval/utf8.hpp"
#include "rt/blocking.hpp"

namespace filemanager::route::post {
namespace {

// The path's '/'-separated pieces after those of the normalised root, or nothing.
std::optional<std::vector<std::string>> components_below(std::string_view root, std::string_view path) {
  // Drops empty pieces and "." but keeps "..", so the caller can refuse it.
  auto split = [](std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t slash = text.find('/', start);
      if (slash == std::string_view::npos) slash = text.size();
      std::string_view piece = text.substr(start, slash - start);
      start = slash + 1;
      if (!piece.empty() && piece != ".") out.emplace_back(piece);
    }
    return out;
  };
  const std::string nroot = codec::jspath::normalize(root);
  // An absolute and a relative path never line up, and splitting would hide the difference.
  // front() relies on normalize returning non-empty text.
  if ((nroot.front() == '/') != (!path.empty() && path.front() == '/')) return std::nullopt;
  auto r = split(nroot);
  auto p = split(path);
  // Whole pieces are compared: below "/srv/files", "/srv/files/a/b" leaves {"a", "b"}, while
  // "/srv/files2/a" is refused.
  if (p.size() < r.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(r.size()));
  // Each piece is later opened relative to the folder before it, where ".." would climb back up.
  for (const auto& c : p)
    if (c == "..") return std::nullopt;
  return p;
}

// Every character a tab, U+0020 to U+007E or U+0080 to U+00FF.
bool header_safe(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // decode moves p past the character it read, which is what ends the loop.
    const char32_t c = jsval::utf8::decode(p, end);
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E) || (c >= 0x80 && c <= 0xFF))) return false;
  }
  return true;
}

}  // namespace

asio::awaitable<RouteReply> create_item(std::shared_ptr<const FilemanagerState> state, std::string target,
                                        std::string body) {
  const FormFields form = codec::parse_form(jsval::utf8::to_valid(body));
  const FormEntry* type = form.find("item_type");
  if (!type || !type->single() || (type->values[0] != "file" && type->values[0] != "folder"))
    co_return plain(400, std::string(kBadForm));
  const FormEntry* name = form.find("name");
  if (!name || !name->single() || name->values[0].empty()) co_return plain(400, std::string(kBadForm));
  const FormEntry* dir_entry = form.find("directory");
  // A missing directory field means the root itself, but a repeated one is an error.
  if (dir_entry && !dir_entry->single()) co_return plain(500, "Internal Server Error");
  const std::string directory = !dir_entry || dir_entry->values[0].empty() ? std::string(".") : dir_entry->values[0];
  // A NUL would cut the path short at the system call.
  if (name->values[0].find('\0') != std::string::npos || directory.find('\0') != std::string::npos)
    co_return plain(400, "Bad Request");
  const bool folder = type->values[0] == "folder";

  const std::string path = codec::jspath::join(state->root, directory, name->values[0]);
  // Both tests read only the text, so a path refused here never reaches the disk.
  if (safe::is_outside(state->root, path) || safe::is_reserved_name(*state, path)) co_return plain(403, "Forbidden");
  auto components = components_below(state->root, path);
  // The containment root is optional and is dereferenced below, so its absence has to end the
  // request here.
  if (!components || !state->containment_root) co_return plain(403, "Forbidden");
  const bool inside = co_await safe::canonical_within(path, *state->containment_root);
  if (!inside) co_return plain(403, "Forbidden");

  // The job owns copies of all it needs, since it runs on another thread. An empty root becomes
  // "." because open() fails on an empty path.
  auto job = [root = state->root.empty() ? std::string(".") : state->root, c = std::move(*components), folder,
              within = *state->containment_root] { return safe::create_below(root, c, folder, within); };
  auto created = co_await rt::spawn_blocking(std::move(job));
  const char* failure_text = folder ? "Error creating folder." : "Error creating file.";
  // An empty result means the pool failed to run the job; it must be tested before the value is
  // read.
  if (!created || *created == safe::CreateResult::Failed) co_return plain(500, failure_text);
  if (*created == safe::CreateResult::Exists) co_return plain(409, "Conflict: File already exists.");

  std::string location = target;
  // Encoding leaves only ASCII, so the header check is needed just for the target sent as it
  // stands.
  if (state->safe_mode()) {
    location = listing::encode_uri_path(target);
  } else if (!header_safe(location)) {
    RouteReply r = plain(500, failure_text);
    std::get<Reply>(r).response.reason = "Found";
    co_return r;
  }
  HttpResponse r;
  r.status = 302;
  r.headers.emplace_back("Location", std::move(location));
  co_return Reply{std::move(r)};
}

}  // namespace filemanager::route::post
