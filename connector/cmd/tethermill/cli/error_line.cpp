#include "connector/cmd/tethermill/cli/error_line.h"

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

std::string ErrorLine(const core::Error& err) { return OneLine(err.text()); }

}  // namespace cli
