/*
 * Small string helpers shared across the program. DecodeRune is the common UTF-8 reader: Quote,
 * UTF8Length, ValidUTF8 and IsPrint all step through text with it and treat a zero length as an
 * invalid byte. Quote writes a double-quoted escaped form, and ParseDuration uses it in its error
 * messages. Trim, ToLower and EqualFold act on ASCII bytes only. FormatDuration writes h/m/s text
 * with FracText trimming fraction zeros, and ParseDuration reads the same units back.
 */
#include "pkg/strx/strx.h"

#include <cstdint>
#include <limits>

#include "pkg/strx/utf8.h"

namespace strx {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t* out) {
  // Reads without bounds checks; the caller must give i < s.size(), and the length check below
  // guards the continuation bytes.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n;
  char32_t r;
  if (c < 0x80) {
    *out = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    r = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    r = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    r = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop so b(k) never reads past the end.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Indexed by sequence length to refuse overlong forms; C0 AF gives 0x2F, below 0x80, so it
  // returns 0. Code points past 0x10FFFF and surrogates are refused too; F4 90 80 80 gives
  // 0x110000.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *out = r;
  return n;
}

// Runes outside ASCII that Go does not print as they are: C1 controls, the no-break and
// line/paragraph separators, the byte order mark and the non-characters.
bool PrintableNonASCII(char32_t r) {
  // Everything below 0xA1 is refused here, which takes in the C1 range 0x80–0x9F and 0xA0.
  if (r < 0xA1) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E)) return false;
  // Matches the last two code points of every plane, such as U+FFFE, U+FFFF and U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void AppendU(std::string& out, char32_t r) {
  if (r > 0xFFFF) {
    out += "\\U";
    for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 0xF];
  } else {
    out += "\\u";
    for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 0xF];
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    // An invalid byte is written as \x plus two hex digits and skipped alone, so decoding resumes
    // at the next byte; 0xff becomes \xff.
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    if (n == 1) {
      char c = static_cast<char>(r);
      switch (c) {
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
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        default:
          // Other ASCII controls and DEL take the \x form, so ESC becomes \x1b.
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 0xF];
          } else {
            out += c;
          }
      }
    } else if (PrintableNonASCII(r)) {
      // Printable characters are copied as their original bytes, not re-encoded.
      out.append(s.substr(i, n));
    } else {
      AppendU(out, r);
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char LowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Only ASCII whitespace is removed; an all-space input gives the empty text.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && Space(s[b])) ++b;
  while (e > b && Space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerByte(c);
  return out;
}

// Unequal lengths fail at once; the comparison folds ASCII letters only.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

// Gives the byte length of the first encoded character only, and 0 for empty or invalid input.
size_t UTF8Length(std::string_view s) {
  if (s.empty()) return 0;
  char32_t r;
  return DecodeRune(s, 0, &r);
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = DecodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The empty text counts as printable, and invalid UTF-8 counts as not printable.
bool IsPrint(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) return false;
    if (n == 1 ? (r < 0x20 || r == 0x7F) : !PrintableNonASCII(r)) return false;
    i += n;
  }
  return true;
}

// Items are joined by single spaces inside brackets, so {"a","b"} gives "[a b]" and no items give
// "[]".
std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

namespace {

// Writes v / 10^prec with trailing fraction zeros removed ("1.5", "2").
std::string FracText(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  if (digits.size() <= static_cast<size_t>(prec)) {
    // Pads so at least one integer digit remains: v=5, prec=3 gives "0005", then "0" and "005",
    // then "0.005"; v=1500 gives "1.5".
    digits.insert(0, prec - digits.size() + 1, '0');
  }
  std::string ip = digits.substr(0, digits.size() - prec);
  std::string fp = digits.substr(digits.size() - prec);
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  return fp.empty() ? ip : ip + "." + fp;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating through ns+1 avoids overflow, so INT64_MIN maps to 2^63 instead of wrapping.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FracText(u, 3) + "µs";
    } else {
      out = FracText(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    // The seconds keep their fraction. For 3723.5 s, secs=3723 and 3723%60=3, giving "3.5s";
    // mins=62 gives "2m3.5s", then hours=1 gives "1h2m3.5s". Exactly 60 s gives "1m0s".
    std::string s = FracText(secs % 60 * 1000000000ULL + frac, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return core::New("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number allowed without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // 2^63, so a negative total can reach INT64_MIN; positive totals are held one lower at the end.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits are still consumed after an overflow is flagged, so the error is returned once for
      // the whole number.
      if (v > kMax / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits that would overflow f are consumed but dropped, and scale stops growing with
        // them, so precision is lost and the value stays right.
        if (f <= (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          f = f * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    // "5.s" and ".5s" pass, but a lone "." has digits on neither side.
    if (!pre && !post) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return core::New("time: missing unit in duration " + Quote(orig));
    uint64_t mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "µs" || unit == "μs") {
      mult = 1000;
    } else if (unit == "ms") {
      mult = 1000000;
    } else if (unit == "s") {
      mult = 1000000000ULL;
    } else if (unit == "m") {
      mult = 60ULL * 1000000000ULL;
    } else if (unit == "h") {
      mult = 3600ULL * 1000000000ULL;
    } else {
      return core::New("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    }
    if (v > kMax / mult) return invalid();
    v *= mult;
    if (f > 0) {
      // The fraction is scaled in floating point; for "1.5h", f=5 and scale=10 add 5×3600e9/10 =
      // 1800e9 ns to the 3600e9.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
    s.remove_prefix(u);
  }
  if (!neg && total > kMax - 1) return invalid();
  // Written as -(total-1)-1 so a total of 2^63 becomes INT64_MIN without overflowing.
  int64_t out = neg ? -static_cast<int64_t>(total - 1) - 1 : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(out);
}

}  // namespace strx
