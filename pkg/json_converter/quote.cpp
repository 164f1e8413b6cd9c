#include "pkg/json_converter/quote.h"

#include <cstdint>

namespace json_converter {

namespace {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t n = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // the bounds of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

size_t EscapedSize(char ch) {
  const auto c = static_cast<uint8_t>(ch);
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

}  // namespace

size_t QuotedSize(std::string_view text) {
  if (!ValidUTF8(text)) return 0;
  size_t n = 2;
  for (char c : text) n += EscapedSize(c);
  return n;
}

namespace {

template <Escape kEscape>
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' &&
        (kEscape != Escape::kHTMLToo || (c != '<' && c != '>' && c != '&'))) {
      continue;
    }
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:  // control bytes, and <, > and & for HTML
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text, plain, std::string_view::npos);
  out.push_back('"');
}

}  // namespace

bool AppendQuoted(std::string& out, std::string_view text, Escape escape) {
  if (!ValidUTF8(text)) return false;
  if (escape == Escape::kHTMLToo) {
    AppendEscaped<Escape::kHTMLToo>(out, text);
  } else {
    AppendEscaped<Escape::kJSON>(out, text);
  }
  return true;
}

std::optional<core::Secret> SecretWithQuoted(std::string_view head, std::string_view text,
                                             std::string_view tail) {
  const size_t quoted = QuotedSize(text);
  if (quoted == 0) return std::nullopt;
  std::string out;
  out.reserve(head.size() + quoted + tail.size());
  out += head;
  AppendQuoted(out, text);
  out += tail;
  return core::Secret(std::move(out));
}

}  // namespace json_converter
