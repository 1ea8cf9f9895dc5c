/*
 * Lays codewords out as a QR matrix and picks the mask that scores best. build draws the fixed
 * patterns first and then runs the data through the cells still marked kUnset, so that marker is
 * what keeps data off the patterns. choose_mask builds a trial matrix for each of the eight masks,
 * scores it with penalty and returns the lowest. The caller then builds again with that mask, the
 * same version and codewords, and trial false.
 */
#include "cli/qr/matrix.hpp"

#include <cmath>
#include <limits>

namespace cli::qr::matrix {

namespace {

// The standard's alignment-pattern centres per version (version 1 has none).
constexpr std::uint8_t kAlign[40][7] = {
    {},
    {6, 18},
    {6, 22},
    {6, 26},
    {6, 30},
    {6, 34},
    {6, 22, 38},
    {6, 24, 42},
    {6, 26, 46},
    {6, 28, 50},
    {6, 30, 54},
    {6, 32, 58},
    {6, 34, 62},
    {6, 26, 46, 66},
    {6, 26, 48, 70},
    {6, 26, 50, 74},
    {6, 30, 54, 78},
    {6, 30, 56, 82},
    {6, 30, 58, 86},
    {6, 34, 62, 90},
    {6, 28, 50, 72, 94},
    {6, 26, 50, 74, 98},
    {6, 30, 54, 78, 102},
    {6, 28, 54, 80, 106},
    {6, 32, 58, 84, 110},
    {6, 30, 58, 86, 114},
    {6, 34, 62, 90, 118},
    {6, 26, 50, 74, 98, 122},
    {6, 30, 54, 78, 102, 126},
    {6, 26, 52, 78, 104, 130},
    {6, 30, 56, 82, 108, 134},
    {6, 34, 60, 86, 112, 138},
    {6, 30, 58, 86, 114, 142},
    {6, 34, 62, 90, 118, 146},
    {6, 30, 54, 78, 102, 126, 150},
    {6, 24, 50, 76, 102, 128, 154},
    {6, 28, 54, 80, 106, 132, 158},
    {6, 32, 58, 84, 110, 136, 162},
    {6, 26, 54, 82, 110, 138, 166},
    {6, 30, 58, 86, 114, 142, 170},
};

// Takes row i and column j and says whether the data module there is flipped. Integer division in
// case 4 makes tiles two rows high and three columns wide; the default serves mask 7.
bool mask_bit(int mask, int i, int j) {
  switch (mask) {
    case 0: return (i + j) % 2 == 0;
    case 1: return i % 2 == 0;
    case 2: return j % 3 == 0;
    case 3: return (i + j) % 3 == 0;
    case 4: return (i / 2 + j / 3) % 2 == 0;
    case 5: return (i * j) % 2 + (i * j) % 3 == 0;
    case 6: return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
    default: return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
  }
}

void set_if_unset(QrMatrix& m, int r, int c, bool dark) {
  if (m.at(r, c) == kUnset) m.at(r, c) = dark ? kDark : kLight;
}

}  // namespace

std::vector<int> alignment_centres(int version) {
  std::vector<int> out;
  // Shorter rows of the table are filled up with zeros, which are not centres.
  for (std::uint8_t c : kAlign[version - 1])
    if (c != 0) out.push_back(c);
  return out;
}

// Puts the level bits 01 and the mask above a 10-bit remainder, then applies the fixed XOR. For
// mask 0 the data is 8 and the remainder 0x3D6, giving 0x23D6 and finally 0x77C4.
std::uint32_t format_bits(int mask) {
  const std::uint32_t data = (0b01u << 3) | static_cast<std::uint32_t>(mask);
  std::uint32_t rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537u);
  return ((data << 10) | (rem & 0x3FFu)) ^ 0x5412u;
}

// Keeps the version in the top 6 bits above a 12-bit remainder: version 7 gives 0x07C94.
std::uint32_t version_bits(int version) {
  std::uint32_t rem = static_cast<std::uint32_t>(version);
  for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25u);
  return (static_cast<std::uint32_t>(version) << 12) | (rem & 0xFFFu);
}

void place_finder(QrMatrix& m, int top, int left) {
  // The range reaches one module beyond the 7 × 7 pattern to draw its light separator; the parts
  // that fall outside the matrix are skipped.
  for (int d = -1; d <= 7; ++d) {
    for (int k = -1; k <= 7; ++k) {
      const int r = top + d;
      const int c = left + k;
      if (r < 0 || c < 0 || r >= m.size || c >= m.size) continue;
      const bool dark = ((0 <= d && d <= 6) && (k == 0 || k == 6)) || ((d == 0 || d == 6) && (0 <= k && k <= 6)) ||
                        (2 <= d && d <= 4 && 2 <= k && k <= 4);
      m.at(r, c) = dark ? kDark : kLight;
    }
  }
}

QrMatrix build(int version, const std::vector<std::uint8_t>& codewords, bool trial, int mask) {
  const int n = 4 * version + 17;
  QrMatrix m(n);
  place_finder(m, 0, 0);
  place_finder(m, n - 7, 0);
  place_finder(m, 0, n - 7);

  const std::vector<int> centres = alignment_centres(version);
  for (int r : centres) {
    for (int c : centres) {
      // Drops centres that land on a finder: version 2 has centres 6 and 18, and only (18, 18) is
      // still free. This has to run before the timing lines, which would otherwise occupy centres
      // in row or column 6.
      if (m.at(r, c) != kUnset) continue;
      for (int dr = -2; dr <= 2; ++dr)
        for (int dc = -2; dc <= 2; ++dc)
          m.at(r + dr, c + dc) = (std::max(std::abs(dr), std::abs(dc)) != 1) ? kDark : kLight;
    }
  }

  for (int i = 8; i <= n - 9; ++i) {
    // From version 7 on, alignment patterns cross row and column 6, so the timing line fills only
    // the cells they left.
    set_if_unset(m, 6, i, i % 2 == 0);
    set_if_unset(m, i, 6, i % 2 == 0);
  }

  const std::uint32_t fmt = format_bits(mask);
  const auto fbit = [&](int i) { return !trial && ((fmt >> i) & 1u) != 0; };
  // The 15 format bits are written twice, once around the top-left finder and once split between
  // the other two. The jumps from row 5 to 7 and from column 7 to 5 step over the timing lines. In
  // a trial the cells are still claimed, so data takes the same path as in the final matrix.
  for (int i = 0; i <= 5; ++i) m.at(i, 8) = fbit(i);
  m.at(7, 8) = fbit(6);
  m.at(8, 8) = fbit(7);
  for (int i = 8; i <= 14; ++i) m.at(n - 15 + i, 8) = fbit(i);
  for (int i = 0; i <= 7; ++i) m.at(8, n - 1 - i) = fbit(i);
  m.at(8, 7) = fbit(8);
  for (int i = 9; i <= 14; ++i) m.at(8, 14 - i) = fbit(i);

  m.at(n - 8, 8) = trial ? kLight : kDark;

  if (version >= 7) {
    const std::uint32_t ver = version_bits(version);
    for (int i = 0; i < 18; ++i) {
      const std::uint8_t v = (!trial && ((ver >> i) & 1u) != 0) ? kDark : kLight;
      // The two copies are transposes of each other, six by three modules beside the top-right and
      // bottom-left finders.
      m.at(i / 3, n - 11 + i % 3) = v;
      m.at(n - 11 + i % 3, i / 3) = v;
    }
  }

  std::size_t bit = 0;
  const std::size_t total_bits = codewords.size() * 8;
  bool upward = true;
  for (int c = n - 1; c >= 1; c -= 2) {
    // Column 6 is the vertical timing line, so the pairs left of it shift by one: 5 and 4, 3 and
    // 2, 1 and 0.
    if (c == 6) c = 5;
    for (int step = 0; step < n; ++step) {
      const int r = upward ? n - 1 - step : step;
      for (int cc : {c, c - 1}) {
        if (m.at(r, cc) != kUnset) continue;
        bool v = false;
        // Modules left after the last codeword start light but are still masked: version 2 has 359
        // free modules for 352 bits.
        if (bit < total_bits) v = ((codewords[bit / 8] >> (7 - bit % 8)) & 1u) != 0;
        ++bit;
        if (mask_bit(mask, r, cc)) v = !v;
        m.at(r, cc) = v ? kDark : kLight;
      }
    }
    upward = !upward;
  }
  return m;
}

double penalty(const QrMatrix& m) {
  const int n = m.size;
  double score = 0;
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      int same = 0;
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          if (dr == 0 && dc == 0) continue;
          const int rr = r + dr;
          const int cc = c + dc;
          if (rr < 0 || cc < 0 || rr >= n || cc >= n) continue;
          if (m.at(rr, cc) == m.at(r, c)) ++same;
        }
      }
      // Needs at least six equal neighbours out of eight, so modules on the border, with five at
      // most, add nothing. A module inside a uniform area adds 6.
      if (same >= 6) score += same - 2;
    }
  }
  for (int r = 0; r + 1 < n; ++r)
    for (int c = 0; c + 1 < n; ++c) {
      // Windows overlap, so a uniform 3 × 3 area counts four times and adds 12.
      const auto v = m.at(r, c);
      if (m.at(r, c + 1) == v && m.at(r + 1, c) == v && m.at(r + 1, c + 1) == v) score += 3;
    }
  static constexpr bool kFinderRun[7] = {true, false, true, true, true, false, true};
  for (int a = 0; a < n; ++a) {
    for (int s = 0; s + 7 <= n; ++s) {
      bool row_hit = true;
      bool col_hit = true;
      for (int k = 0; k < 7; ++k) {
        // The three finders match in every mask, so they raise all scores equally and do not
        // affect the choice.
        row_hit = row_hit && m.dark(a, s + k) == kFinderRun[k];
        col_hit = col_hit && m.dark(s + k, a) == kFinderRun[k];
      }
      if (row_hit) score += 40;
      if (col_hit) score += 40;
    }
  }
  std::size_t dark = 0;
  for (auto v : m.cells) dark += v == kDark ? 1 : 0;
  const double ratio = 100.0 * static_cast<double>(dark) / (static_cast<double>(n) * n);
  // Adds 10 points per 5 percentage points away from an even split, without rounding: 60 percent
  // dark adds 20.
  score += 10.0 * std::abs(ratio - 50.0) / 5.0;
  return score;
}

int choose_mask(int version, const std::vector<std::uint8_t>& codewords) {
  int best_mask = 0;
  double best = std::numeric_limits<double>::max();
  for (int mask = 0; mask < 8; ++mask) {
    const double s = penalty(build(version, codewords, true, mask));
    // The strict comparison keeps the lowest mask number on a tie.
    if (s < best) {
      best = s;
      best_mask = mask;
    }
  }
  return best_mask;
}

}  // namespace cli::qr::matrix
