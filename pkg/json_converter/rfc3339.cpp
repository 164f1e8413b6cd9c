/*
 * Parses the fixed-layout RFC 3339 form into a system_clock time point, and writes a time point
 * back as UTC with up to nine fraction digits. Parsing checks each field at its fixed position,
 * then builds the time from whole seconds, so a valid date beyond the nanosecond clock is reported
 * as out of range rather than overflowing. Formatting fills a fixed template digit by digit.
 */
#include "pkg/json_converter/rfc3339.h"

#include <charconv>

#include "pkg/strx/strx.h"

namespace json_converter {
namespace {

// Only plain digits pass, so "+026" fails here. After that check from_chars cannot fail, and four
// digits cannot overflow an int. Only an upper bound is applied.
bool ReadInt(std::string_view s, size_t pos, size_t len, int max, int& out) {
  if (pos + len > s.size()) return false;
  for (size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return out <= max;
}

}  // namespace

core::Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto fail = [&] { return core::New("parsing time " + strx::Quote(s) + " as RFC 3339"); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The shortest accepted text is the 19 characters of date and time plus "Z".
  if (s.size() < 20 || !ReadInt(s, 0, 4, 9999, y) || s[4] != '-' || !ReadInt(s, 5, 2, 12, mo) ||
      s[7] != '-' || !ReadInt(s, 8, 2, 31, d) || s[10] != 'T' || !ReadInt(s, 11, 2, 23, h) ||
      s[13] != ':' || !ReadInt(s, 14, 2, 59, mi) || s[16] != ':' || !ReadInt(s, 17, 2, 59, se)) {
    return fail();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  // The fraction is scaled to nanoseconds: ".5" reads as 5, then nine minus one multiplications by
  // 10 give 500000000.
  if (s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++digits > 9) return fail();
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (digits == 0) return fail();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset_minutes = 0;
  // Exactly one of "Z" or a six-character offset must end the text. A trailing "x", or a lowercase
  // "z", leaves pos short of the end and fails below.
  if (pos + 1 == s.size() && s[pos] == 'Z') {
    pos = s.size();
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh = 0, om = 0;
    if (!ReadInt(s, pos + 1, 2, 23, oh) || !ReadInt(s, pos + 4, 2, 59, om)) return fail();
    // "-05:30" gives -330 minutes, which is subtracted below, so 2026-01-01T21:34:05-05:30 becomes
    // 03:04:05 UTC the next day.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos = s.size();
  }
  if (pos != s.size()) return fail();
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                  std::chrono::day(d)};
  // ok() catches February 30 and a month or day of 0, which ReadInt's upper bounds let through.
  if (!ymd.ok()) return fail();
  // Whole seconds first: four-digit years reach beyond the clock's nanoseconds (1677 to 2262).
  const std::chrono::sys_seconds secs = std::chrono::sys_days(ymd) + std::chrono::hours(h) +
                                        std::chrono::minutes(mi) + std::chrono::seconds(se) -
                                        std::chrono::minutes(offset_minutes);
  using std::chrono::seconds;
  const auto lowest = std::chrono::duration_cast<seconds>(TimePoint::duration::min()) + seconds(1);
  // Staying one second below the clock's last whole second means adding a fraction under one
  // second cannot pass duration::max. The tests accept 2262-04-11T23:47:15Z as the last such
  // second.
  const auto highest = std::chrono::duration_cast<seconds>(TimePoint::duration::max()) - seconds(1);
  if (secs.time_since_epoch() < lowest || secs.time_since_epoch() > highest) {
    // A valid text, but not a time this program can represent: say so, rather than call it
    // malformed.
    return core::New("time " + strx::Quote(s) +
                     " is outside the range the clock can hold (1677-09-21 to 2262-04-11)");
  }
  return std::chrono::time_point_cast<TimePoint::duration>(secs) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
}

std::string FormatRFC3339Nano(TimePoint t) {
  // Written digit by digit: times are formatted for every row of a listing, and a formatting
  // library's parsing of its pattern costs more than the text itself. The clock's nanoseconds
  // reach from 1677 to 2262, so the year always has four digits.
  const auto ns = std::chrono::floor<std::chrono::nanoseconds>(t);
  // in_day counts nanoseconds since that day's midnight and is never negative, so -1 ns formats as
  // 23:59:59.999999999 on 1969-12-31.
  const auto day = std::chrono::floor<std::chrono::days>(ns);
  const std::chrono::year_month_day ymd{day};
  const int64_t in_day = (ns - day).count();
  const auto year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  const auto secs = static_cast<unsigned>(in_day / 1000000000);
  auto frac = static_cast<unsigned>(in_day % 1000000000);
  // The template fixes positions: the year ends at 4, month at 7, day at 10, hours at 13, minutes
  // at 16, seconds at 19, and the fraction starts at 20.
  char buf[] = "0000-00-00T00:00:00.000000000Z";
  // Writes the low `width` digits of v from right to left, ending just before index `end`, and
  // pads with zeros.
  auto put = [&buf](size_t end, unsigned v, int width) {
    for (int i = 1; i <= width; ++i, v /= 10) buf[end - i] = static_cast<char>('0' + v % 10);
  };
  put(4, year, 4);
  put(7, static_cast<unsigned>(ymd.month()), 2);
  put(10, static_cast<unsigned>(ymd.day()), 2);
  put(13, secs / 3600, 2);
  put(16, secs / 60 % 60, 2);
  put(19, secs % 60, 2);
  size_t len = 19;
  if (frac != 0) {
    int digits = 9;
    // Trailing zeros are dropped: 120000000 becomes 12 with two digits, written at 20 and 21 to
    // give ".12".
    for (; frac % 10 == 0; frac /= 10) --digits;
    put(20 + static_cast<size_t>(digits), frac, digits);
    len = 20 + static_cast<size_t>(digits);
  }
  // 'Z' overwrites the first unused character, which is the '.' at 19 when there is no fraction.
  buf[len] = 'Z';
  return std::string(buf, len + 1);
}

}  // namespace json_converter
