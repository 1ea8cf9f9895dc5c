#pragma once
// Paths as the file manager builds them from the served root and what a request supplies: '/'
// is the only separator ("\" is an ordinary character here), "." and ".." are resolved
// lexically, and ".." never climbs above an absolute path's "/".

#include <initializer_list>
#include <string>
#include <string_view>

namespace filemanager::codec::jspath {

std::string normalize(std::string_view path);

// The non-empty parts joined with '/' and normalised ("." when all are empty).
std::string join(std::initializer_list<std::string_view> parts);
inline std::string join(std::string_view a, std::string_view b) { return join({a, b}); }
inline std::string join(std::string_view a, std::string_view b, std::string_view c) { return join({a, b, c}); }

}  // namespace filemanager::codec::jspath
