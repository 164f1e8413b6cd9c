/*
 * Rewrites text for the configuration document one UTF-8 sequence at a time. DecodeRune checks and
 * decodes the sequence at the current position. A switch turns markup characters and tab, line
 * feed and carriage return into references. Any other code point is copied as its original bytes
 * when XML allows it, or becomes U+FFFD.
 */
#include "virtual-appliance-deployer/deployment/appliance_config/xml_escape.h"

#include <cstdint>

namespace appliance_config {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at the start of `s` and its code point, or 0 when it
// is not valid (overlong forms, surrogates and code points past U+10FFFF are not).
size_t DecodeRune(std::string_view s, uint32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t n = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    rune = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    rune = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    rune = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A lead byte that promises more bytes than remain, as in "a\xC3", is refused.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = rune << 6 | (b & 0x3F);
  }
  // For example "\xC0\xAF" decodes to 0x2F, which is below the minimum 0x80, so the overlong form
  // is refused.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

bool InXMLCharRange(uint32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

std::string EscapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t rune = 0;
    const size_t n = DecodeRune(s.substr(i), rune);
    // Only one byte is skipped, so decoding resumes at the next byte: "\xC0\xAF" gives two
    // replacement characters, not one.
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    switch (rune) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // "\x01" reaches this branch: it is valid UTF-8 but outside the XML range, so it is
        // replaced.
        if (InXMLCharRange(rune)) {
          out.append(s.substr(i, n));
        } else {
          out += kReplacement;
        }
    }
    i += n;
  }
  return out;
}

}  // namespace appliance_config
