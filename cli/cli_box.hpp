#pragma once
// The pieces of the boxed banner that the run modes print once a tunnel is up.

#include <string>
#include <string_view>

#include "jsval/value.hpp"

namespace cli::cli_box {

// The text in bold, underlined cyan, then a space and a sailboat.
std::string title_line(std::string_view text);

// "Connection Mode: " and the kind of connection string.
std::string connection_mode_lines(bool is_private);

// Where to reach the tunnel: the listening address for a server ("server" role), the local
// URL for anything else. Host and port are shown as the script language prints them.
std::string address_line(const jsval::Value& host, const jsval::Value& port, std::string_view role);

// Draws a box around the lines of `text`, centred, at least 98 columns by 10 rows. Colour
// escapes take no width and stay in effect across the rows they span.
std::string draw_box(std::string_view text);

}  // namespace cli::cli_box
