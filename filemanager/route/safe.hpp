#pragma once
// Containment of request paths in the served folder: the lexical check against `root`, the
// refusal of names the Windows file system treats as devices (safe mode), the check of a path's
// canonical form (links resolved) against the canonical root, the verified opening of a file for
// download, and the creation of files and folders that follows a link only within the folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "filemanager/http/response.hpp"
#include "filemanager/state.hpp"

namespace filemanager::route::safe {

// Whether `path` lies outside `root`, both read with "\" as a separator too: a different
// absoluteness, a segment of the root that differs, or below the root a ".." or a segment
// holding ":" (a drive or an alternate data stream).
bool is_outside(std::string_view root, std::string_view path);

// Safe mode only: whether a segment of `path` below `root` ends in a space or ".", or names a
// reserved device (CON, PRN, AUX, NUL, COM0-9, LPT0-9 with the superscript digits, CONIN$,
// CONOUT$), with or without an extension.
bool is_reserved_name(const FilemanagerState& state, std::string_view path);

// Blocking: whether the canonical form of `path` (of its nearest existing ancestor when it does
// not exist) lies within `canonical_root`, compared component by component.
bool canonical_within_sync(const std::string& path, const std::filesystem::path& canonical_root);

// The same on the blocking pool; a failure of the pool counts as refused.
asio::awaitable<bool> canonical_within(std::string path, std::filesystem::path canonical_root);

// Whether `path` starts with all components of `root`.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& root);

// Opens a regular file for reading without hanging on a FIFO (refuses everything else).
std::optional<FileHandle> open_regular(const std::string& path);

// Blocking: opens the regular file at `path` and checks that its canonical path and the open
// file's own final path are the same and lie within `canonical_root`.
std::optional<FileHandle> open_verified_sync(const std::string& path, const std::filesystem::path& canonical_root);
asio::awaitable<std::optional<FileHandle>> open_verified(std::filesystem::path canonical_root, std::string path);

enum class CreateResult : std::uint8_t { Created, Exists, Failed };

// Blocking: creates, below the folder `root`, the folder (with its missing parents) or the new
// empty file named by `components` (relative, already normalised). A link on the way is followed
// when the folder it leads to lies within `containment_root` (checked on the opened folder, so a
// link changed after the path was checked cannot lead out); otherwise it fails. An existing
// folder, or a link to one within the root, counts as created; an existing entry (a link
// included) where a file is asked for is Exists.
CreateResult create_below(const std::string& root, const std::vector<std::string>& components, bool folder,
                          const std::filesystem::path& containment_root);

}  // namespace filemanager::route::safe

namespace filemanager::route::same_file {

// The final path of the open file (or descriptor), when it lies within `canonical_root`.
std::optional<std::filesystem::path> final_path_in_root(std::FILE* file, const std::filesystem::path& canonical_root);
std::optional<std::filesystem::path> final_path_in_root(int fd, const std::filesystem::path& canonical_root);

}  // namespace filemanager::route::same_file
