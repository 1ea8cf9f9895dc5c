#pragma once
// QR codes for the console: a text becomes a QR code (byte mode, error-correction level L, the
// smallest version that holds it) drawn with half-block characters, two module rows per line.

#include <expected>
#include <string>
#include <string_view>

namespace cli::qr {

inline constexpr std::string_view kCodeLengthOverflow = "code length overflow";

// The console drawing of the text's QR code: (n + 1) / 2 + 2 lines of n + 2 characters (the last
// line empty) for an n × n code, dark modules as blanks, with a light quiet zone one module wide.
// Fails with "code length overflow" past 2953 bytes.
std::expected<std::string, std::string> render_text(std::string_view text);

}  // namespace cli::qr
