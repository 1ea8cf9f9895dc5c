/*
 * Keeps file access inside the served folder in two layers. The lexical layer cuts root and path
 * into segments and compares them without touching the disk. The other layer asks the system where
 * a path or an open descriptor really leads and compares that with the canonical root. Opening and
 * creating test the descriptor they hold, because a path checked earlier may since lead elsewhere.
 * The coroutines only move the blocking versions onto the pool and turn its failure into a
 * refusal.
 */
#include "filemanager/route/safe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <system_error>
#include <vector>

#include "filemanager/codec/jspath.hpp"
#include "jsval/utf8.hpp"
#include "rt/blocking.hpp"

namespace filemanager::route::safe {
namespace {

namespace fs = std::filesystem;

// Absoluteness is kept apart because splitting drops the leading "/".
struct Segments {
  bool absolute = false;
  std::vector<std::string> items;
};

// "\" turned into "/", normalised, split into the pieces that are neither empty nor ".".
Segments segments_of(std::string_view text) {
  // A backslash is an ordinary character to POSIX calls; reading it as a separator makes "..\x"
  // show its "..".
  std::string slashed(text);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  const std::string norm = codec::jspath::normalize(slashed);
  Segments s;
  s.absolute = !norm.empty() && norm.front() == '/';
  std::size_t start = 0;
  // The bound includes size() and start moves past each slash: "a/b" gives pieces at 0 and 2, then
  // start is 4 and the loop ends.
  while (start <= norm.size()) {
    std::size_t slash = norm.find('/', start);
    if (slash == std::string::npos) slash = norm.size();
    std::string piece = norm.substr(start, slash - start);
    start = slash + 1;
    if (!piece.empty() && piece != ".") s.items.push_back(std::move(piece));
  }
  return s;
}

// The path's segments below the root's, or nothing when the two do not line up.
std::optional<std::vector<std::string>> below_root(std::string_view root, std::string_view path) {
  Segments r = segments_of(root);
  Segments p = segments_of(path);
  // The length test also keeps the index into p.items valid in the loop below.
  if (r.absolute != p.absolute || p.items.size() < r.items.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.items.size(); ++i)
    if (p.items[i] != r.items[i]) return std::nullopt;
  p.items.erase(p.items.begin(), p.items.begin() + static_cast<std::ptrdiff_t>(r.items.size()));
  return std::move(p.items);
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Needs a non-empty segment because of back(); segments_of yields no empty ones.
bool reserved_segment(std::string_view seg) {
  // Windows drops trailing spaces and dots, so such a name could stand for another one.
  if (seg.back() == ' ' || seg.back() == '.') return true;
  if (equals_ignore_ascii_case(seg, "CONIN$") || equals_ignore_ascii_case(seg, "CONOUT$")) return true;
  // The extension starts at the first dot: "nul.tar.gz" gives "nul", and "con .txt" gives "con "
  // before trimming.
  std::string_view stem = seg.substr(0, seg.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // Upper-cased as code points; only ASCII letters can reach the device names.
  std::u32string cps;
  const auto* p = reinterpret_cast<const unsigned char*>(stem.data());
  const auto* end = p + stem.size();
  while (p < end) {
    char32_t c = jsval::utf8::decode(p, end);
    if (c >= 'a' && c <= 'z') c -= 32;
    cps.push_back(c);
  }
  if (cps == U"CON" || cps == U"PRN" || cps == U"AUX" || cps == U"NUL") return true;
  // Lengths count code points, not bytes: "COM" with a superscript one is five bytes in UTF-8 but
  // four code points.
  if (cps.size() == 4 && (cps.starts_with(U"COM") || cps.starts_with(U"LPT"))) {
    const char32_t d = cps[3];
    return (d >= '0' && d <= '9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
  }
  return false;
}

}  // namespace

bool is_outside(std::string_view root, std::string_view path) {
  auto below = below_root(root, path);
  if (!below) return true;
  for (const auto& seg : *below)
    if (seg == ".." || seg.find(':') != std::string::npos) return true;
  return false;
}

bool is_reserved_name(const FilemanagerState& state, std::string_view path) {
  if (!state.safe_mode() || !state.reject_reserved_names) return false;
  auto below = below_root(state.root, path);
  // A path that does not line up with the root is not judged here; is_outside refuses it.
  if (!below) return false;
  for (const auto& seg : *below)
    if (reserved_segment(seg)) return true;
  return false;
}

// Comparing components instead of text keeps "/srv/files2" from passing as a child of
// "/srv/files".
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last piece of a root written with a trailing "/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool canonical_within_sync(const std::string& path, const fs::path& canonical_root) {
  fs::path p = path.empty() ? fs::path(".") : fs::path(path);
  // Climbs until something exists: for "/srv/files/new/x.txt" without "new", two attempts fail and
  // "/srv/files" is judged. A link that leads nowhere also counts as missing here, so create_below
  // checks the folders it opens.
  for (;;) {
    std::error_code ec;
    fs::path canon = fs::canonical(p, ec);
    if (!ec) return starts_with_components(canon, canonical_root);
    // Only a missing entry allows the climb; a denied folder or a loop of links refuses at once.
    if (ec != std::errc::no_such_file_or_directory || p == ".") return false;
    if (!p.has_filename()) p = p.parent_path();  // "a/b/" names "a/b"
    fs::path parent = p.parent_path();
    if (parent == p) return false;  // a root has no parent
    // A relative name such as "a" has an empty parent, which stands for the current folder. If "."
    // fails too, the test above ends the loop.
    p = parent.empty() ? fs::path(".") : parent;
  }
}

asio::awaitable<bool> canonical_within(std::string path, fs::path canonical_root) {
  auto job = [path = std::move(path), root = std::move(canonical_root)] { return canonical_within_sync(path, root); };
  auto r = co_await rt::spawn_blocking(std::move(job));
  co_return r.value_or(false);
}

std::optional<FileHandle> open_regular(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before its type could be tested.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  // The type is read from the descriptor, so it belongs to the file actually opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // On success the stream owns the descriptor; on failure it still has to be closed by hand.
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    return std::nullopt;
  }
  return FileHandle(f);
}

std::optional<FileHandle> open_verified_sync(const std::string& path, const fs::path& canonical_root) {
  auto file = open_regular(path);
  if (!file) return std::nullopt;
  std::error_code ec;
  // Resolved after the open. If the path was switched in between, it no longer matches the
  // descriptor's own path and the file is refused.
  const fs::path canon = fs::canonical(path, ec);
  if (ec || !starts_with_components(canon, canonical_root)) return std::nullopt;
  auto final_path = same_file::final_path_in_root(file->get(), canonical_root);
  if (!final_path || *final_path != canon) return std::nullopt;
  return file;
}

asio::awaitable<std::optional<FileHandle>> open_verified(fs::path canonical_root, std::string path) {
  auto job = [path = std::move(path), root = std::move(canonical_root)] { return open_verified_sync(path, root); };
  auto r = co_await rt::spawn_blocking(std::move(job));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

CreateResult create_below(const std::string& root, const std::vector<std::string>& components, bool folder,
                          const fs::path& containment_root) {
  // No components means the root itself: as a folder it is already there, as a file its name is
  // taken.
  if (components.empty()) return folder ? CreateResult::Created : CreateResult::Exists;
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return CreateResult::Failed;
  // A folder on the way may be a link: it is followed, and the folder actually opened must lie
  // within the root, whatever the link pointed to when the path was checked.
  auto step_into = [&dir, &containment_root](const std::string& name) {
    // Opened relative to the current folder, so only this one name is looked up and earlier steps
    // cannot be redirected.
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    // dir takes the result even when it is -1, the old descriptor being closed already. Callers
    // therefore test dir before closing it.
    dir = next;
    return next >= 0 && same_file::final_path_in_root(next, containment_root).has_value();
  };
  // Stops before the last component: {"a", "b", "c"} walks "a" and "b" and leaves "c" for the end.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string& name = components[i];
    // Only a folder request makes missing parents; for a file, a missing parent fails in
    // step_into. EEXIST may mean a file or a link, which step_into then sorts out.
    if (folder && ::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
      ::close(dir);
      return CreateResult::Failed;
    }
    if (!step_into(name)) {
      if (dir >= 0) ::close(dir);
      return CreateResult::Failed;
    }
  }
  const std::string& last = components.back();
  CreateResult result = CreateResult::Created;
  // O_EXCL makes the existence test and the creation one step, so two requests for the same file
  // cannot both create it.
  if (folder) {
    // An existing folder, or a link to a folder within the root, counts as created.
    if (::mkdirat(dir, last.c_str(), 0777) != 0 && (errno != EEXIST || !step_into(last))) result = CreateResult::Failed;
  } else {
    // Where a link stands, even one that leads nowhere, the name is taken.
    const int fd = ::openat(dir, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    else result = errno == EEXIST ? CreateResult::Exists : CreateResult::Failed;
  }
  if (dir >= 0) ::close(dir);
  return result;
}

}  // namespace filemanager::route::safe

namespace filemanager::route::same_file {

std::optional<std::filesystem::path> final_path_in_root(std::FILE* file, const std::filesystem::path& canonical_root) {
  if (!file) return std::nullopt;
  return final_path_in_root(::fileno(file), canonical_root);
}

std::optional<std::filesystem::path> final_path_in_root(int fd, const std::filesystem::path& canonical_root) {
  std::error_code ec;
  // Linux shows each open descriptor here as a link to its file's present path, whatever path was
  // used to open it.
  const auto link = std::filesystem::path("/proc/self/fd") / std::to_string(fd);
  std::filesystem::path final_path = std::filesystem::read_symlink(link, ec);
  if (ec || !safe::starts_with_components(final_path, canonical_root)) return std::nullopt;
  return final_path;
}

}  // namespace filemanager::route::same_file
