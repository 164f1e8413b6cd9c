/*
 * Produces a quoted, escaped form of any byte string for display in messages. Quote walks the
 * input one UTF-8 sequence at a time with DecodeRune; bytes that do not form a valid sequence are
 * escaped singly as \xNN, and decoding resumes at the next byte. Valid characters are named
 * escapes, hex escapes for controls and invisible characters, or copied through as their original
 * bytes.
 */
#include "connector/internal/config/quote.h"

#include <cstdint>
#include <cstdio>

namespace config {
namespace {

// Decodes one UTF-8 sequence at the start of `s`. Returns its length, or 0 when the bytes are
// not a valid, shortest-form encoding of a scalar value.
size_t DecodeRune(std::string_view s, char32_t& rune) {
  // The caller passes a non-empty view, so reading s[0] is in bounds.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    rune = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    rune = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    rune = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A lead byte promising more bytes than remain makes the sequence invalid, so a truncated tail
  // is escaped byte by byte.
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // For C3 A9: 0xC3 & 0x1F gives 3, and (3 << 6) | (0xA9 & 0x3F) gives 0xE9. That is at least
    // the minimum 0x80, so the length returned is 2.
    rune = (rune << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (below the minimum for the length), values past the Unicode range, and
  // UTF-16 surrogates.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

// Characters that print nothing visible: C1 controls, spaces other than the ASCII blank,
// format characters and non-characters.
bool IsInvisible(char32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x2064) || r == 0x3000 ||
         r == 0xFEFF || (r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE;
}

void AppendHex(std::string& out, const char* format, uint32_t value) {
  char buf[16];
  // The widest output, \U plus 8 hex digits, needs 11 bytes with the terminator, so 16 is enough.
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t r = 0;
    const size_t len = DecodeRune(text, r);
    // Only the first byte is escaped. The next byte may begin a valid sequence and is decoded
    // again from there.
    if (len == 0) {
      AppendHex(out, "\\x%02x", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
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
      case '\v':
        out += "\\v";
        break;
      default:
        // ASCII control characters without a named escape, NUL included, and DEL.
        if (r < 0x20 || r == 0x7F) {
          AppendHex(out, "\\x%02x", static_cast<uint32_t>(r));
        } else if (IsInvisible(r)) {
          // Code points up to 0xFFFF take four hex digits; those above take eight.
          AppendHex(out, r < 0x10000 ? "\\u%04x" : "\\U%08x", static_cast<uint32_t>(r));
        } else {
          // The original bytes are copied, and they are already known to be valid UTF-8.
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

}  // namespace config
