/*
 * Draws a text as a QR code by passing the version and codewords from encode to choose_mask, then
 * building the final matrix with the mask it returns.
 */
#include "cli/qr.hpp"

#include "cli/qr/encode.hpp"
#include "cli/qr/matrix.hpp"

namespace cli::qr {

std::expected<std::string, std::string> render_text(std::string_view text) {
  auto enc = encode::encode(text);
  if (!enc) return std::unexpected(std::move(enc.error()));
  const int mask = matrix::choose_mask(enc->version, enc->codewords);
  const matrix::QrMatrix m = matrix::build(enc->version, enc->codewords, false, mask);
  const int n = m.size;
  std::string out;
  for (int j = 0; j < n + 2; ++j) out += "\u2584";
  out += '\n';
  for (int k = 0; 2 * k < n; ++k) {
    out += "\u2588";
    for (int j = 0; j < n; ++j) {
      const bool top = m.dark(2 * k, j);
      // An odd n leaves the last line without a lower row, which then counts as light: for n = 21,
      // k = 10 reads row 20 alone.
      const bool bottom = 2 * k + 1 < n && m.dark(2 * k + 1, j);
      if (top && bottom) out += ' ';
      else if (top) out += "\u2584";
      else if (bottom) out += "\u2580";
      else out += "\u2588";
    }
    out += "\u2588\n";
  }
  out += '\n';
  return out;
}

}  // namespace cli::qr
