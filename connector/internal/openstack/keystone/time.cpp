/*
 * Parses the service's timestamps by hand: fixed-width date and clock digits, an optional fraction
 * of any length, then an optional Z or ±hh:mm zone, with nothing allowed after. Digits and Expect
 * move a shared cursor only on success, so the chain of checks in ParseTime stops at the first
 * mismatch. The fields are then checked for calendar range and combined in whole seconds. The
 * result is shifted by the offset and checked against the limits of the clock's duration before
 * the fraction is added.
 */
#include "connector/internal/openstack/keystone/time.h"

#include "pkg/strx/strx.h"

namespace keystone {

using namespace std::chrono_literals;

namespace {

// Reads exactly `n` decimal digits at `pos`; false when there are fewer.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

core::Result<Time> ParseTime(std::string_view text) {
  const core::Error bad = core::New("failed to parse time " + strx::Quote(text));
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, day) ||
      (!Expect(text, pos, 'T') && !Expect(text, pos, 't')) || !Digits(text, pos, 2, hour) ||
      !Expect(text, pos, ':') || !Digits(text, pos, 2, minute) || !Expect(text, pos, ':') ||
      !Digits(text, pos, 2, second)) {
    return bad;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // A second of 60 is let through for a leap second, while date.ok() refuses days such as February
  // 30.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return bad;
  std::chrono::nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // The first fraction digit counts 100,000,000 ns, so ".527363" adds 527,363,000 ns. Digits
    // past the ninth get scale 0 and add nothing.
    int64_t scale = 100000000;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += std::chrono::nanoseconds((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
      ++digits;
    }
    if (digits == 0) return bad;
  }
  std::chrono::seconds offset{0};
  if (pos < text.size()) {
    const char zone = text[pos];
    if (zone == 'Z' || zone == 'z') {
      ++pos;
    } else if (zone == '+' || zone == '-') {
      ++pos;
      int oh, om;
      if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, om) ||
          oh > 23 || om > 59) {
        return bad;
      }
      // For example, "-05:30" gives an offset of -19800 s, and subtracting it below moves the
      // local time forward to UTC.
      offset = std::chrono::hours(oh) + std::chrono::minutes(om);
      if (zone == '-') offset = -offset;
    } else {
      return bad;
    }
  }
  if (pos != text.size()) return bad;
  // Whole seconds first: the years of the text reach further than the clock's nanoseconds.
  const std::chrono::sys_seconds at = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                                      std::chrono::minutes(minute) + std::chrono::seconds(second) -
                                      offset;
  // Keeps a margin of one second at each end, so the cast to the clock's duration and the added
  // fraction stay within range.
  const auto lowest = std::chrono::duration_cast<std::chrono::seconds>(Time::duration::min()) + 1s;
  const auto highest = std::chrono::duration_cast<std::chrono::seconds>(Time::duration::max()) - 1s;
  if (at.time_since_epoch() < lowest || at.time_since_epoch() > highest) {
    return core::New("time " + strx::Quote(text) + " is out of range");
  }
  return std::chrono::time_point_cast<Time::duration>(at) + fraction;
}

}  // namespace keystone
