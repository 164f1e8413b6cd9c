/*
 * Parses a signed duration text into nanoseconds one number-and-unit term at a time. The terms are
 * summed as an unsigned magnitude capped at 2^63, and the sign is applied only at the end. Each
 * integer digit is checked for overflow before it is added. The fraction keeps only the digits
 * that fit and is scaled through a double. The unit text picks a nanosecond multiplier. Most
 * errors quote the whole input.
 */
#include "connector/internal/config/duration.h"

#include <cstdint>
#include <string>

#include "connector/internal/config/quote.h"

namespace config {
namespace {

// 2^63 is the magnitude of int64's minimum. Positive results must stay one below it, as checked
// after the loop.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60 * uint64_t{1'000'000'000};
  if (unit == "h") return 3600 * uint64_t{1'000'000'000};
  // Zero marks an unknown unit, since no valid unit is zero nanoseconds.
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

core::Error Invalid(std::string_view orig) {
  return core::New("time: invalid duration " + Quote(orig));
}

}  // namespace

core::Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number accepted without a unit. "-" alone reaches the
  // empty check below.
  if (s == "0") return Duration::zero();
  if (s.empty()) return Invalid(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);

    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > (kMaxMagnitude - 1) / 10) return Invalid(orig);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return Invalid(orig);
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past what fits are dropped.
    uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      has_frac = j > 0;
      s.remove_prefix(j);
    }
    // Rejects a lone dot, as in ".s". Both "1." and ".5" pass.
    if (!has_whole && !has_frac) return Invalid(orig);

    // Unit: everything up to the next number.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    // A number at the end of the text, as in "1h30", has no unit.
    if (k == 0) return core::New("time: missing unit in duration " + Quote(orig));
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return core::New("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    }

    if (whole > kMaxMagnitude / unit) return Invalid(orig);
    uint64_t value = whole * unit;
    if (frac > 0) {
      // For "1.5h": frac 5 and scale 10 add 5 × 3.6e12 / 10 = 1.8e12 ns to the whole part's
      // 3.6e12. Fraction digits past the limit are dropped rather than rounded.
      value +=
          static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (value > kMaxMagnitude) return Invalid(orig);
    }
    total += value;
    if (total > kMaxMagnitude) return Invalid(orig);
  }

  if (negative) {
    // -2^63 is representable; the negation goes through unsigned arithmetic.
    return Duration(static_cast<int64_t>(~total + 1));
  }
  // Positive totals stop at 2^63-1; only a negative result may reach 2^63.
  if (total > kMaxMagnitude - 1) return Invalid(orig);
  return Duration(static_cast<int64_t>(total));
}

}  // namespace config
