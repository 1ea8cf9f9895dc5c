#pragma once
// The fixed help pages.

#include <string>
#include <string_view>

#include "console/console.hpp"
#include "jsval/value.hpp"

namespace cli {

// The page for `--help <section>`: "filemanager", "connect" or "live"; any other section
// gives the general page.
std::string help_page(std::string_view section);

// Writes the page that the "help" option names (the general page for anything else) to `out`.
void print_help(const ConsoleSink& out, const jsval::Value& argv);

}  // namespace cli
