/*
 * Builds coloured banner lines and draws a frame around text that may contain such colours.
 * draw_box cuts its text at line feeds, and parse_line separates the visible characters of a line
 * from its escape sequences, so widths are counted on characters alone. The rows are then written
 * in order, with the sequences put back at their recorded positions and the latest one carried
 * over to the next row.
 */
#include "cli/cli_box.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "cli/text.hpp"
#include "jsval/string_number.hpp"
#include "jsval/utf8.hpp"

namespace cli::cli_box {

std::string title_line(std::string_view text) {
  std::string out = "\x1b[36m\x1b[4m\x1b[1m";
  out.append(text);
  out.append("\x1b[0m\x1b[0m\x1b[0m \u26F5\uFE0F");
  return out;
}

std::string connection_mode_lines(bool is_private) {
  std::string out = "\x1b[35mConnection Mode: \x1b[0m";
  out.append(is_private ? "\x1b[32mPrivate Connection String\x1b[0m"
                        : "\x1b[33mPublic Connection String\x1b[0m");
  return out;
}

std::string address_line(const jsval::Value& host, const jsval::Value& port, std::string_view role) {
  const std::string h = jsval::value::to_js_string(host);
  const std::string p = jsval::value::to_js_string(port);
  if (role == "server") return "\x1b[35mTidewisp is now listening on \x1b[0m" + h + ":" + p;
  return "\x1b[35mAccess application on http://" + h + ":" + p + "/\x1b[0m";
}

namespace {

struct BoxLine {
  std::u32string chars;
  std::deque<std::pair<std::size_t, std::string>> escapes;  // (position, sequence)
  std::size_t margin = 0;
};

// An escape is stored with the number of characters before it: ESC[1m, "Hi", ESC[0m gives the
// chars "Hi" and escapes at 0 and 2. A sequence without an 'm' swallows the rest of the line. One
// code point counts as one column, whatever its drawn width.
BoxLine parse_line(std::string_view line) {
  BoxLine out;
  std::size_t i = 0;
  while (i < line.size()) {
    const char32_t cp = text::next_code_point(line, i);
    if (cp != 0x1B) {
      out.chars.push_back(cp);
      continue;
    }
    std::string seq = "\x1b";
    while (i < line.size()) {
      const std::size_t start = i;
      const char32_t c = text::next_code_point(line, i);
      seq.append(line.substr(start, i - start));
      if (c == U'm') break;
    }
    out.escapes.emplace_back(out.chars.size(), std::move(seq));
  }
  return out;
}

void repeat(std::string& out, std::string_view piece, std::size_t times) {
  for (std::size_t k = 0; k < times; ++k) out.append(piece);
}

}  // namespace

std::string draw_box(std::string_view text) {
  std::vector<BoxLine> lines;
  for (;;) {
    const auto nl = text.find('\n');
    lines.push_back(parse_line(jsval::string_number::trim(text.substr(0, nl))));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::size_t width = 98;
  for (const auto& l : lines) width = std::max(width, l.chars.size());
  const std::size_t rows = std::max<std::size_t>(10, lines.size());
  // Three lines in ten rows start at (10 - 3) / 2 = 3, with four blank rows below. rows is at
  // least the line count and width at least the longest line, so these unsigned subtractions
  // cannot wrap.
  const std::size_t first_row = (rows - lines.size()) / 2;
  for (auto& l : lines) l.margin = (width - l.chars.size()) / 2;

  std::string out = "┌";
  repeat(out, "─", width);
  out.append("┐");
  std::string current;  // the last escape sequence emitted; re-applied at each row start
  for (std::size_t row = 0; row < rows; ++row) {
    out.append("\n|");
    out.append(current);
    if (row < first_row || row >= first_row + lines.size()) {
      out.append(width, ' ');
    } else {
      BoxLine& l = lines[row - first_row];
      for (std::size_t c = 0; c < width; ++c) {
        if (c < l.margin || c >= l.margin + l.chars.size()) {
          out.push_back(' ');
          continue;
        }
        const std::size_t pos = c - l.margin;
        while (!l.escapes.empty() && l.escapes.front().first == pos) {
          current = std::move(l.escapes.front().second);
          l.escapes.pop_front();
          out.append(current);
        }
        jsval::utf8::append(out, l.chars[pos]);
      }
      // Sequences behind the last character sit at chars.size(), a position the column loop never
      // looks up. Without this step a closing reset would be lost.
      while (!l.escapes.empty()) {
        current = std::move(l.escapes.front().second);
        l.escapes.pop_front();
        out.append(current);
      }
    }
    // The reset keeps the text's colour off the right border; the next row applies current again
    // behind its left border.
    out.append("\x1b[0m│");
  }
  out.append("\n└");
  repeat(out, "─", width);
  out.append("┘");
  return out;
}

}  // namespace cli::cli_box
