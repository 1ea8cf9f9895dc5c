/*
 * Resolves paths as text, without asking the file system. The pieces are kept on a stack of views
 * into the input, so the input must outlive the loop that joins them again.
 */
#include "filemanager/codec/jspath.hpp"

#include <vector>

namespace filemanager::codec::jspath {

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> stack;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // "a/../../b" becomes "../b", because a relative path keeps what it cannot resolve;
      // "/a/../../b" becomes "/b".
      if (!stack.empty() && stack.back() != "..") stack.pop_back();
      else if (!absolute) stack.push_back(piece);
      continue;
    }
    stack.push_back(piece);
  }
  std::string out;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) out += '/';
    out += stack[i];
  }
  // Nothing is left: "a/.." gives "." and "a/../" gives "./".
  if (out.empty()) return absolute ? "/" : trailing ? "./" : ".";
  if (trailing) out += '/';
  if (absolute) out.insert(out.begin(), '/');
  return out;
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    // A later part with a leading "/" does not replace the earlier ones: "/srv" and "/x" give
    // "/srv/x".
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? std::string(".") : normalize(joined);
}

}  // namespace filemanager::codec::jspath
