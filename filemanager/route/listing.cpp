/*
 * Builds the HTML page of a folder: its entries are read, sorted, filtered and turned into table
 * rows, then put into the page template, with a creation form for admins. render_page moves this
 * work to the blocking pool, where render_page_sync does it in order. When the state has a
 * canonical root, a SafeListContext goes along and each entry read takes one unit from its budget;
 * without it folders are read in full. The budget serves the folder itself first, then the sizes
 * of its subfolders, then the folder list of the form.
 */
#include "filemanager/route/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "filemanager/codec/jspath.hpp"
#include "filemanager/page.hpp"
#include "filemanager/route/safe.hpp"
#include "jsval/utf8.hpp"
#include "rt/blocking.hpp"

namespace filemanager {

bool SafeListContext::spend() const {
  std::uint64_t left = budget->load();
  // A failed exchange loads the current value into left, so zero is tested again before each try
  // and the counter cannot wrap below it.
  while (left != 0)
    if (budget->compare_exchange_weak(left, left - 1)) return true;
  return false;
}

namespace {

using codec::jspath::join;

struct Dir {
  explicit Dir(const std::string& path) : d(::opendir(path.c_str())) {}
  ~Dir() {
    if (d) ::closedir(d);
  }
  // A copy would close the same handle twice.
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* d;
};

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

bool dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// Calls `each(entry)` for every entry but "." and ".."; false from `each` stops early.
template <class F>
std::error_code enumerate(const std::string& folder, F each) {
  Dir dir(folder);
  if (!dir.d) return last_error();
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart; calls
    // made by `each` may have left it set.
    errno = 0;
    const dirent* e = ::readdir(dir.d);
    if (!e) return errno ? last_error() : std::error_code();
    if (dot_or_dotdot(e->d_name)) continue;
    if (!each(dir.d, e)) return {};
  }
}

bool type_of(DIR* d, const dirent* e, bool& is_dir, bool& is_symlink) {
  if (e->d_type != DT_UNKNOWN) {
    is_dir = e->d_type == DT_DIR;
    is_symlink = e->d_type == DT_LNK;
    return true;
  }
  struct stat st{};
  // Some file systems do not report the type. The link itself is looked at, not its target, to
  // agree with d_type, so a link to a folder has is_dir false.
  if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  is_dir = S_ISDIR(st.st_mode);
  is_symlink = S_ISLNK(st.st_mode);
  return true;
}

std::expected<FolderRead, std::error_code> read_plain(const std::string& folder) {
  FolderRead r;
  auto ec = enumerate(folder, [&r](DIR* d, const dirent* e) {
    ListingEntry entry;
    if (!type_of(d, e, entry.is_dir, entry.is_symlink)) return true;
    entry.name = jsval::utf8::to_valid(e->d_name);
    r.entries.push_back(std::move(entry));
    return true;
  });
  if (ec) return std::unexpected(ec);
  return r;
}

// Links are held to the canonical root in both modes.
bool link_allowed(const FilemanagerState& state, const std::string& path) {
  // Without a containment root no link is allowed.
  return state.containment_root && route::safe::canonical_within_sync(path, *state.containment_root);
}

bool stat_follow(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool entry_visible(const ListingEntry& e, const std::string& path) {
  // A folder shows up only if it can be opened; the temporary Dir closes it again at once.
  if (e.is_dir) return Dir(path).d != nullptr;
  struct stat st{};
  if (!stat_follow(path, st)) return false;
  if (S_ISDIR(st.st_mode)) return true;
  // FIFOs, sockets and devices are listed but never opened (a FIFO's open would wait).
  if (!S_ISREG(st.st_mode)) return true;
  return route::safe::open_regular(path).has_value();
}

// Adds up the regular files directly in the folder; subfolders are not entered. A link counts with
// the size of its target if link_allowed accepts it. A folder that cannot be opened gives 0, and
// with a spent budget the sum covers only the entries read so far.
std::uint64_t folder_size(const FilemanagerState& state, const std::string& folder, const SafeListContext* ctx) {
  std::uint64_t total = 0;
  auto add_target = [&](const std::string& child) {
    struct stat st{};
    if (stat_follow(child, st) && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
  };
  if (ctx) {
    auto read = route::safe_dir::walk(folder, *ctx);
    if (!read) return 0;
    for (const auto& e : read->entries) {
      if (e.is_dir) continue;
      if (!e.is_symlink) {
        total += e.size;
        continue;
      }
      const std::string child = join(folder, e.name);
      if (link_allowed(state, child)) add_target(child);
    }
    return total;
  }
  enumerate(folder, [&](DIR* d, const dirent* e) {
    bool is_dir = false, is_link = false;
    if (!type_of(d, e, is_dir, is_link) || is_dir) return true;
    const std::string child = join(folder, e->d_name);
    if (!is_link || link_allowed(state, child)) add_target(child);
    return true;
  });
  return total;
}

}  // namespace

namespace route::safe_dir {

std::expected<FolderRead, std::error_code> walk(const std::string& folder, const SafeListContext& ctx) {
  FolderRead r;
  auto ec = enumerate(folder, [&](DIR* d, const dirent* e) {
    // Paid before the entry is looked at, so one whose stat fails costs a unit too. truncated
    // needs an entry beyond the budget: with 3 units left, 3 entries are complete and a fourth
    // sets it.
    if (!ctx.spend()) {
      r.truncated = true;
      return false;
    }
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    ListingEntry entry;
    entry.name = jsval::utf8::to_valid(e->d_name);
    entry.is_dir = S_ISDIR(st.st_mode);
    entry.is_symlink = S_ISLNK(st.st_mode);
    entry.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    r.entries.push_back(std::move(entry));
    return true;
  });
  if (ec) return std::unexpected(ec);
  return r;
}

}  // namespace route::safe_dir

namespace route::listing {

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#039;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string encode_uri_path(std::string_view bytes) {
  // '/' stays, so a path keeps its parts, while '?', '#' and '%' are encoded and cannot end the
  // path or pass for an escape: "a b#1" becomes "a%20b%231". '&' and the apostrophe stay, so the
  // result still needs escape_html in a page.
  static constexpr std::string_view kKept = ";,/:@&=+$-_.!~*'()";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string format_size(std::uint64_t n) {
  static constexpr std::string_view kUnits[] = {"Bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  if (n == 0) return "0 Bytes";
  const double x = static_cast<double>(n);
  // The divisor is the natural logarithm of 1024, so e is the power of 1024 in n: 1536 gives about
  // 1.06, floored to 1, and then v is 1.5.
  double e = std::floor(std::log(x) / 6.931471805599453);
  if (e < 0) e = 0;
  const int i = static_cast<int>(std::min(e, 8.0));
  const double v = x / std::pow(1024.0, i);
  std::string num;
  const double eighth = 8 * v;
  // True when v is an odd number of eighths, the values that lie exactly between two hundredths.
  // "%.2f" rounds such ties to the even digit, while ceil rounds up: 1152 bytes are 1.125 KB and
  // print as 1.13, not 1.12.
  if (eighth == std::floor(eighth) && std::fmod(eighth, 2.0) == 1.0) {
    const auto k = static_cast<std::uint64_t>(std::ceil(100 * v));
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu.%02llu", static_cast<unsigned long long>(k / 100),
                  static_cast<unsigned long long>(k % 100));
    num = buf;
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    num = buf;
  }
  if (num.find('.') != std::string::npos) {
    while (num.back() == '0') num.pop_back();
    if (num.back() == '.') num.pop_back();
  }
  return num + " " + std::string(kUnits[i]);
}

std::expected<FolderRead, std::error_code> read_entries(const std::string& folder, const SafeListContext* ctx) {
  auto read = ctx ? safe_dir::walk(folder, *ctx) : read_plain(folder);
  if (!read) return read;
  auto& v = read->entries;
  std::stable_sort(v.begin(), v.end(), [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
  // Must follow the sort: a stable partition keeps the name order within the folders and within
  // the rest. Folder "A", file "a.txt", folder "b" becomes "A", "b", "a.txt".
  std::stable_partition(v.begin(), v.end(), [](const ListingEntry& e) { return e.is_dir; });
  return read;
}

Rows render_rows(const FilemanagerState& state, const std::string& folder, std::string_view url_path,
                 const std::vector<ListingEntry>& entries, const SafeListContext* ctx) {
  Rows rows;
  for (const auto& e : entries) {
    const std::string path = join(folder, e.name);
    if (safe::is_reserved_name(state, path)) continue;
    // Checked before entry_visible, which would stat and open the target.
    if (e.is_symlink && !link_allowed(state, path)) continue;
    if (!entry_visible(e, path)) continue;
    const std::string href = escape_html(encode_uri_path(join(url_path, e.name)));
    std::uint64_t size = 0;
    if (e.is_dir) {
      size = folder_size(state, path, ctx);
    } else {
      struct stat st{};
      // A file that vanished since the read loses its row. Anything but a regular file keeps size
      // 0.
      if (!stat_follow(path, st)) continue;
      if (S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
    }
    std::string& t = rows.text;
    t += "<tr><td class=\"file--name\">";
    t += e.is_dir ? kFolderIcon : kFileIcon;
    t += "<a href=\"" + href + "\">" + escape_html(e.name) + "</a></td><td class=\"download--btn\">";
    if (e.is_dir) t += "<a class=\"open--btn\" href=\"" + href + "\">Enter</a>";
    else t += "<a href=\"" + href + "\" download>Download</a>";
    t += "</td><td>" + format_size(size) + "</td></tr>";
    ++rows.count;
  }
  return rows;
}

std::string notice(std::uint64_t count) {
  return "<p class=\"notice\">Showing the first " + std::to_string(count) +
         " entries. The folder has more entries.</p>";
}

std::string folder_options(const std::string& folder, std::string_view prefix, unsigned depth,
                           const SafeListContext* ctx) {
  auto read = read_entries(folder, ctx);
  if (!read) return {};
  std::string out;
  for (const auto& e : read->entries) {
    // Links have is_dir false, so they are not followed and the recursion cannot loop through
    // them.
    if (!e.is_dir) continue;
    const std::string value = std::string(prefix) + "/" + e.name;
    out += "<option value=\"" + escape_html(value) + "\">";
    for (unsigned k = 0; k < 4 * depth; ++k) out += "&nbsp;";
    out += escape_html(e.name) + "</option>";
    // Levels 0 to 5 are listed: depth 4 still descends, depth 5 does not. value becomes the next
    // prefix, so folder "b" in "a" yields "/a/b".
    if (depth <= 4) out += folder_options(join(folder, e.name), value, depth + 1, ctx);
  }
  return out;
}

std::expected<std::string, std::error_code> render_page_sync(const FilemanagerState& state, const std::string& folder,
                                                             std::string_view url_path) {
  std::optional<SafeListContext> ctx;
  if (state.canonical_root) ctx.emplace(*state.canonical_root, state.listing_cap);
  const SafeListContext* c = ctx ? &*ctx : nullptr;
  auto read = read_entries(folder, c);
  if (!read) return std::unexpected(read.error());
  const Rows rows = render_rows(state, folder, url_path, read->entries, c);
  std::string form;
  if (state.is_admin) {
    const std::string action = escape_html(encode_uri_path(url_path));
    // Starts at the root, whichever folder is shown, and draws on what the rows left of the
    // budget.
    const std::string options = folder_options(state.root, "", 0, c);
    form = page::fill(page::form_template(), {{"ACTION", action}, {"OPTIONS", options}});
  }
  // Only a cut in this folder's own entries brings the notice; a budget spent later on sizes or
  // options does not.
  const std::string note = read->truncated ? notice(rows.count) : std::string();
  const std::string title = escape_html(url_path);
  return page::fill(page::page_template(),
                    {{"LOGO", page::logo()}, {"TITLE_PATH", title}, {"ROWS", rows.text}, {"FORM", form}, {"NOTICE", note}});
}

asio::awaitable<std::expected<std::string, std::error_code>> render_page(std::shared_ptr<const FilemanagerState> state,
                                                                         std::string folder, std::string url_path) {
  // The job owns its inputs, since it runs on the pool and must not depend on the coroutine's own
  // variables.
  auto job = [state = std::move(state), folder = std::move(folder), url = std::move(url_path)] {
    return render_page_sync(*state, folder, url);
  };
  auto r = co_await rt::spawn_blocking(std::move(job));
  if (!r) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  co_return std::move(*r);
}

}  // namespace route::listing
}  // namespace filemanager
