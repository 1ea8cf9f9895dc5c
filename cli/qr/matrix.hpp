#pragma once
// The QR code's module matrix: function patterns, format and version information, data
// placement under one of the eight masks, and the mask score used to pick the mask.

#include <cstdint>
#include <vector>

namespace cli::qr::matrix {

inline constexpr std::uint8_t kLight = 0;
inline constexpr std::uint8_t kDark = 1;
inline constexpr std::uint8_t kUnset = 2;

struct QrMatrix {
  int size = 0;
  std::vector<std::uint8_t> cells;  // row-major

  QrMatrix() = default;
  explicit QrMatrix(int n) : size(n), cells(static_cast<std::size_t>(n) * n, kUnset) {}
  std::uint8_t at(int row, int col) const { return cells[static_cast<std::size_t>(row) * size + col]; }
  std::uint8_t& at(int row, int col) { return cells[static_cast<std::size_t>(row) * size + col]; }
  bool dark(int row, int col) const { return at(row, col) == kDark; }
};

// The alignment-pattern centre coordinates of a version (none for version 1).
std::vector<int> alignment_centres(int version);

// The 15-bit format word for level L and a mask, and the 18-bit version word.
std::uint32_t format_bits(int mask);
std::uint32_t version_bits(int version);

// One finder pattern with its light separator ring, clipped to the matrix.
void place_finder(QrMatrix& m, int top, int left);

// The whole matrix. A trial build writes the format and version information and the dark module
// light; its data cells are those of the final build.
QrMatrix build(int version, const std::vector<std::uint8_t>& codewords, bool trial, int mask);

// The mask score (lower is better).
double penalty(const QrMatrix& m);

// The mask with the lowest score of a trial build; a tie goes to the lower mask number.
int choose_mask(int version, const std::vector<std::uint8_t>& codewords);

}  // namespace cli::qr::matrix
