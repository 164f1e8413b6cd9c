/*
 * Splits a request target into its still-encoded path and query, both views into the caller's text
 * with any "#" fragment cut off first, and turns %XX escapes back into bytes.
 */
#include "pkg/http/server/target.h"

namespace server {

namespace {

// Returns -1 for a non-hex character, which PercentDecode treats as malformed.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view WithoutFragment(std::string_view target) {
  return target.substr(0, target.find('#'));
}

}  // namespace

std::string_view RawPath(std::string_view target) {
  target = WithoutFragment(target);
  target = target.substr(0, target.find('?'));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      auto slash = target.find('/', scheme.size());
      return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target;
}

std::string_view RawQuery(std::string_view target) {
  target = WithoutFragment(target);
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow "%", so "%4" at the end fails.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexValue(text[i + 1]);
    int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "%41" gives hi 4 and lo 1, so the byte is 65.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace server
