/*
 * Draws boxes around short texts and compares them row by row, escapes included, then checks the
 * coloured lines that go inside. The helpers rebuild the expected rows from a width and the escape
 * carried over from earlier rows. Positions follow from a minimum of 98 columns by 10 inner rows,
 * with the text centred both ways.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_box.hpp"

namespace {

using cli::cli_box::draw_box;

std::vector<std::string> split_rows(const std::string& s) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  for (;;) {
    const auto nl = s.find('\n', start);
    // On the last piece nl is npos, and substr clamps the huge count to the end of the text. An
    // empty text gives one empty row.
    rows.push_back(s.substr(start, nl - start));
    if (nl == std::string::npos) return rows;
    start = nl + 1;
  }
}

std::string sp(std::size_t n) { return std::string(n, ' '); }
// The line character takes several bytes in UTF-8, so the fill constructor used by sp cannot
// repeat it.
std::string rule(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "─";
  return s;
}
// The left border is a plain ASCII bar and the right one a box character. The reset before the
// right border keeps the row's colour off it.
std::string blank_row(std::size_t w, const std::string& carried = "") { return "|" + carried + sp(w) + "\x1b[0m│"; }

TEST(CliBox, ThreeShortLinesAreCentredInTheMinimumBox) {
  const auto rows = split_rows(draw_box("a\n  bb\t\nccc"));
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows.front(), "┌" + rule(98) + "┐");
  EXPECT_EQ(rows.back(), "└" + rule(98) + "┘");
  // Three lines in ten rows leave seven blank, three above and four below. The odd one goes last,
  // just as an odd column goes to the right: "a" has 48 spaces before it and 49 after.
  for (int r : {0, 1, 2, 6, 7, 8, 9}) EXPECT_EQ(rows[1 + r], blank_row(98)) << r;
  EXPECT_EQ(rows[4], "|" + sp(48) + "a" + sp(49) + "\x1b[0m│");
  EXPECT_EQ(rows[5], "|" + sp(48) + "bb" + sp(48) + "\x1b[0m│");
  EXPECT_EQ(rows[6], "|" + sp(47) + "ccc" + sp(48) + "\x1b[0m│");
}

TEST(CliBox, WideLinesWidenTheBox) {
  const std::string wide(120, 'w');
  const auto rows = split_rows(draw_box(wide + "\nab"));
  EXPECT_EQ(rows.front(), "┌" + rule(120) + "┐");
  EXPECT_EQ(rows[5], "|" + wide + "\x1b[0m│");
  // Two lines put four blank rows above, so the text is in rows 5 and 6. The width is now 120, and
  // (120 - 2) / 2 gives 59 on each side.
  EXPECT_EQ(rows[6], "|" + sp(59) + "ab" + sp(59) + "\x1b[0m│");
}

TEST(CliBox, EscapesTakeNoWidthAndCarryAcrossRows) {
  const std::string title = cli::cli_box::title_line("abcdefghijklmnopqrst");
  EXPECT_EQ(title, "\x1b[36m\x1b[4m\x1b[1mabcdefghijklmnopqrst\x1b[0m\x1b[0m\x1b[0m \u26F5\uFE0F");
  // 20 letters, the space and two code points of the emoji: 23 columns.
  auto rows = split_rows(draw_box(title));
  EXPECT_EQ(rows[5], "|" + sp(37) + "\x1b[36m\x1b[4m\x1b[1mabcdefghijklmnopqrst\x1b[0m\x1b[0m\x1b[0m \u26F5\uFE0F" +
                         sp(38) + "\x1b[0m│");
  // After that row the last escape emitted was a reset.
  EXPECT_EQ(rows[6], blank_row(98, "\x1b[0m"));

  rows = split_rows(draw_box("\x1b[32mgo\nx\n\x1b[31mred\x1b[0m"));
  EXPECT_EQ(rows[4], "|" + sp(48) + "\x1b[32mgo" + sp(48) + "\x1b[0m│");
  // Each row ends in a reset, so the green opened on the row before has to be emitted again, ahead
  // of the padding.
  EXPECT_EQ(rows[5], "|\x1b[32m" + sp(48) + "x" + sp(49) + "\x1b[0m│");
  // A trailing reset comes after the padding, just before the border.
  EXPECT_EQ(rows[6], "|\x1b[32m" + sp(47) + "\x1b[31mred" + sp(48) + "\x1b[0m\x1b[0m│");
  EXPECT_EQ(rows[7], blank_row(98, "\x1b[0m"));
  // An escape that never ends runs to the end of its line.
  rows = split_rows(draw_box("ab\x1b[3"));
  EXPECT_EQ(rows[5], "|" + sp(48) + "ab" + sp(48) + "\x1b[3\x1b[0m│");
}

TEST(CliBox, RowCountsAndBlankLines) {
  struct Case {
    std::string text;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"", 10}, {"\n", 10}, {std::string(11, '\n'), 12}, {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13", 13},
  };
  // Ten inner rows are the minimum: 11 newlines make 12 lines and 12 rows. The 2 added here are
  // the borders.
  for (const auto& c : cases) EXPECT_EQ(split_rows(draw_box(c.text)).size(), c.rows + 2) << c.text.size();
  // The no-break and ideographic spaces are trimmed away, leaving a blank row, but U+0085 is kept
  // and counts as one column.
  const auto rows = split_rows(draw_box(" \u00a0\u3000\n\u0085"));
  EXPECT_EQ(rows[5], blank_row(98));
  EXPECT_EQ(rows[6], "|" + sp(48) + "\u0085" + sp(49) + "\x1b[0m│");
}

TEST(CliBox, ModeAndAddressLines) {
  EXPECT_EQ(cli::cli_box::connection_mode_lines(true),
            "\x1b[35mConnection Mode: \x1b[0m\x1b[32mPrivate Connection String\x1b[0m");
  EXPECT_EQ(cli::cli_box::connection_mode_lines(false),
            "\x1b[35mConnection Mode: \x1b[0m\x1b[33mPublic Connection String\x1b[0m");
  EXPECT_EQ(cli::cli_box::address_line("127.0.0.1", 8080, "server"),
            "\x1b[35mTidewisp is now listening on \x1b[0m127.0.0.1:8080");
  EXPECT_EQ(cli::cli_box::address_line("localhost", 0.5, "client"),
            "\x1b[35mAccess application on http://localhost:0.5/\x1b[0m");
  // The role is compared exactly, so "Server" gets the client wording. Host and port may be any
  // value, and null and true are printed as words.
  EXPECT_EQ(cli::cli_box::address_line(jsval::Value(), true, "Server"),
            "\x1b[35mAccess application on http://null:true/\x1b[0m");
}

}  // namespace
