#pragma once
// Reads a console QR code back the way a phone would: the half-block drawing becomes modules, the
// modules a PBM image, and zbarimg (Debian's zbar-tools) decodes it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace tw_test {

inline constexpr const char* kZbarImg = "/usr/bin/zbarimg";

// Splits text into lines at '\n' (the piece after the last one included).
inline std::vector<std::string> text_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto nl = s.find('\n', at);
    out.push_back(s.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) return out;
    at = nl + 1;
  }
}

// Characters (code points) of a UTF-8 text.
inline std::vector<std::string> qr_chars_of(const std::string& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

// The console drawing back to modules (true: dark), quiet zone included: each character is a
// top and a bottom module; dark modules are blanks or the blank half of a half block.
inline std::vector<std::vector<bool>> qr_modules_of(const std::string& text) {
  std::vector<std::vector<bool>> rows;
  for (const auto& line : text_lines(text)) {
    if (line.empty()) continue;
    std::vector<bool> top;
    std::vector<bool> bottom;
    for (const auto& c : qr_chars_of(line)) {
      if (c == " ") {
        top.push_back(true), bottom.push_back(true);
      } else if (c == "\u2584") {  // lower half light
        top.push_back(true), bottom.push_back(false);
      } else if (c == "\u2580") {  // upper half light
        top.push_back(false), bottom.push_back(true);
      } else {
        EXPECT_EQ(c, "\u2588");
        top.push_back(false), bottom.push_back(false);
      }
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

// Decodes the drawing with zbarimg: the modules as a PBM image, 8 pixels a module, with a wide
// white border. Returns the decoded text, or the reason it failed.
inline std::string decode_qr_drawing(const std::string& drawing) {
  const auto modules = qr_modules_of(drawing);
  constexpr int kScale = 8;
  constexpr int kBorder = 4;  // modules of extra quiet zone
  const int h = static_cast<int>(modules.size()) + 2 * kBorder;
  const int w = static_cast<int>(modules.front().size()) + 2 * kBorder;
  const auto dir = std::filesystem::temp_directory_path() / ("tw-qr-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "code.pbm";
  {
    std::ofstream out(file);
    out << "P1\n" << w * kScale << " " << h * kScale << "\n";
    for (int y = 0; y < h * kScale; ++y) {
      for (int x = 0; x < w * kScale; ++x) {
        const int r = y / kScale - kBorder;
        const int c = x / kScale - kBorder;
        const bool dark = r >= 0 && c >= 0 && r < h - 2 * kBorder && c < w - 2 * kBorder && modules[r][c];
        out << (dark ? '1' : '0');
      }
      out << "\n";
    }
  }
  auto r = run_program(kZbarImg, {"--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", file.string()});
  std::filesystem::remove_all(dir);
  if (r.exit_code != 0) return "zbarimg failed (" + std::to_string(r.exit_code) + "): " + r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

}  // namespace tw_test
