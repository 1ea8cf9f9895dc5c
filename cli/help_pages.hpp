#pragma once
// The fixed help pages.

#include <string>
#include <string_view>

namespace cli {

// The page for `--help <section>`: "filemanager", "connect" or "live"; any other section
// gives the general page.
std::string help_page(std::string_view section);

}  // namespace cli
