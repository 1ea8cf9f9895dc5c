#pragma once
// The folder listing: reading a folder (in safe mode under the page's entry budget), ordering,
// visibility, sizes, the table rows, and the page that holds them with the creation form.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "filemanager/state.hpp"

namespace filemanager {

struct ListingEntry {
  std::string name;  // lossy UTF-8
  bool is_dir = false;
  bool is_symlink = false;
  std::uint64_t size = 0;  // read by the safe walk only
};

// One safe-mode page's canonical root and its entry budget, shared by every folder read of it.
struct SafeListContext {
  SafeListContext(std::filesystem::path root, std::uint64_t cap)
      : canonical_root(std::move(root)), budget(std::make_shared<std::atomic<std::uint64_t>>(cap)) {}
  std::filesystem::path canonical_root;
  std::shared_ptr<std::atomic<std::uint64_t>> budget;
  // Spends one unit; false once the budget is empty.
  bool spend() const;
};

struct FolderRead {
  std::vector<ListingEntry> entries;
  bool truncated = false;
};

namespace route::safe_dir {
// Blocking: reads the folder's entries without following links, one budget unit per entry.
std::expected<FolderRead, std::error_code> walk(const std::string& folder, const SafeListContext& ctx);
}  // namespace route::safe_dir

namespace route::listing {

inline constexpr std::string_view kFolderIcon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"none\" "
    "stroke=\"#4042bc\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\"><path d=\"M22 19a2 2 0 "
    "0 1-2 2H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h5l2 3h9a2 2 0 0 1 2 2z\"></path></svg>";
inline constexpr std::string_view kFileIcon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"none\" "
    "stroke=\"#E94E47\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\"><path d=\"M13 2H6a2 2 0 "
    "0 0-2 2v16c0 1.1.9 2 2 2h12a2 2 0 0 0 2-2V9l-7-7z\"/><path d=\"M13 3v6h6\"/></svg>";

// "&", "<", ">", '"' and "'" as entities.
std::string escape_html(std::string_view text);
// Letters, digits and ";,/:@&=+$-_.!~*'()" kept, every other byte as %XX (upper case).
std::string encode_uri_path(std::string_view bytes);
// "0 Bytes", "1.5 KB", "1024 KB", "16 EB".
std::string format_size(std::uint64_t n);

// Blocking: the folder's entries, sorted by name bytes, folders first.
std::expected<FolderRead, std::error_code> read_entries(const std::string& folder, const SafeListContext* ctx);

struct Rows {
  std::string text;
  std::uint64_t count = 0;
};
// Blocking: the table rows of the visible entries.
Rows render_rows(const FilemanagerState& state, const std::string& folder, std::string_view url_path,
                 const std::vector<ListingEntry>& entries, const SafeListContext* ctx);

std::string notice(std::uint64_t count);

// Blocking: the <option> list of every folder under `folder`, depth first, to depth 5.
std::string folder_options(const std::string& folder, std::string_view prefix, unsigned depth,
                           const SafeListContext* ctx);

// Blocking: the whole page of a folder, or the error of reading it.
std::expected<std::string, std::error_code> render_page_sync(const FilemanagerState& state, const std::string& folder,
                                                             std::string_view url_path);
// The same on the blocking pool.
asio::awaitable<std::expected<std::string, std::error_code>> render_page(std::shared_ptr<const FilemanagerState> state,
                                                                         std::string folder, std::string url_path);

}  // namespace route::listing
}  // namespace filemanager
