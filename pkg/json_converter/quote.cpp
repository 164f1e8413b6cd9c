#include "pkg/json_converter/quote.h"

#include <array>
#include <cstdint>

namespace json_converter {

namespace {

// The length of the well-formed UTF-8 sequence that starts at s[i], a byte of 0x80 or more (no
// overlong forms, no surrogates, nothing past U+10FFFF); zero when there is none.
size_t SequenceSize(std::string_view s, size_t i) {
  const auto c = static_cast<uint8_t>(s[i]);
  size_t n = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // the bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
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
    return 0;
  }
  if (s.size() - i <= n) return 0;
  for (size_t k = 1; k <= n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return n + 1;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = SequenceSize(s, i);
    if (n == 0) return false;
    i += n;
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

// What the writer does with a byte.
enum ByteKind : uint8_t { kAsIs, kEscaped, kSequenceStart };

constexpr std::array<ByteKind, 256> ByteKinds(Escape escape) {
  std::array<ByteKind, 256> kinds{};
  for (int c = 0; c < 256; ++c) {
    const bool html = escape == Escape::kHTMLToo && (c == '<' || c == '>' || c == '&');
    kinds[static_cast<size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || html ? kEscaped
                                    : c >= 0x80                               ? kSequenceStart
                                                                              : kAsIs;
  }
  return kinds;
}

// Checks the UTF-8 and escapes in the same pass over `text`, by a table of the bytes: answers
// are mostly such strings, and two passes cost twice. On invalid UTF-8 `out` is cut back to
// where it was.
template <Escape kEscape>
bool AppendEscaped(std::string& out, std::string_view text) {
  static constexpr std::array<ByteKind, 256> kKinds = ByteKinds(kEscape);
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t start = out.size();
  out.push_back('"');
  size_t plain = 0;  // start of the run of bytes copied as they are
  size_t i = 0;
  const auto byte = [&text](size_t k) { return static_cast<uint8_t>(text[k]); };
  while (i < text.size()) {
    // Four bytes a test: runs of plain text are the common case (kAsIs is zero).
    while (i + 4 <= text.size() && (kKinds[byte(i)] | kKinds[byte(i + 1)] | kKinds[byte(i + 2)] |
                                    kKinds[byte(i + 3)]) == kAsIs) {
      i += 4;
    }
    if (i == text.size()) break;
    const auto c = byte(i);
    const ByteKind kind = kKinds[c];
    if (kind == kAsIs) {
      ++i;
      continue;
    }
    if (kind == kSequenceStart) {
      const size_t n = SequenceSize(text, i);
      if (n == 0) {
        out.resize(start);
        return false;
      }
      i += n;
      continue;
    }
    out.append(text, plain, i - plain);
    plain = ++i;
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
  return true;
}

}  // namespace

bool AppendQuoted(std::string& out, std::string_view text, Escape escape) {
  return escape == Escape::kHTMLToo ? AppendEscaped<Escape::kHTMLToo>(out, text)
                                    : AppendEscaped<Escape::kJSON>(out, text);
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
