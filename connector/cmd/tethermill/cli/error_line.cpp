#include "connector/cmd/tethermill/cli/error_line.h"

#include <cstdint>

#include "pkg/strx/strx.h"
#include "pkg/strx/utf8.h"

namespace cli {

namespace {

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!Blank(text[i])) {
      out += text[i++];
      continue;
    }
    // Scans the whole run of blanks at i. One line break anywhere in it decides the run's fate:
    // "a\r\n\r\nb" gives "a b".
    size_t j = i;
    bool line_break = false;
    while (j < text.size() && Blank(text[j])) {
      line_break = line_break || text[j] == '\n' || text[j] == '\r';
      ++j;
    }
    if (!line_break) {
      out.append(text.substr(i, j - i));
    } else if (j < text.size()) {
      out += ' ';
    }
    i = j;
  }
  return out;
}

std::string Printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c == ' ' || c == '\t' || (c > 0x20 && c < 0x7F)) {
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    } else if (const size_t n = strx::UTF8Length(text.substr(i)); n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD, as the JSON log writes a byte that is not UTF-8
      ++i;
    }
  }
  return out;
}

std::string ErrorLine(const core::Error& err) { return Printable(OneLine(err.text())); }

}  // namespace cli
