/*
 * Parses and formats times in the fixed layout "Mon, 02 Jan 2006 15:04:05 -0700". Scanner walks a
 * string_view with one cursor, and each read either consumes its piece or reports failure.
 * ParseRegistrationTime calls the reads strictly in layout order, checks the calendar and clock
 * ranges, and then turns the local time and zone offset into UTC. FormatRegistrationTime always
 * writes UTC with "+0000". A time therefore reads back equal only to the second, because
 * formatting drops the fraction.
 */
#include "pkg/korvane/agent_manager/registration_time.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>

namespace agent_manager {

namespace {

// The index order matches weekday::c_encoding (0 is Sunday), and Name returns that index; in
// kMonths, index + 1 is the month number.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the text piece by piece; any mismatch leaves it failed.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // substr clamps at the end of the text, so a short tail simply mismatches; on a mismatch the
  // cursor stays put.
  bool Lit(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Reads exactly n ASCII digits; on failure nothing is consumed. For example, "07" gives 7, and
  // with n at most 4 here the int cannot overflow.
  std::optional<int> Digits(size_t n) {
    if (pos_ + n > s_.size()) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }
  // Tries the names in order and returns the index of the first one that prefixes the rest of the
  // text.
  template <size_t N>
  std::optional<int> Name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      if (Lit(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  // Digits after a "." (the fraction of a second), as nanoseconds.
  std::optional<int64_t> Fraction() {
    // Without a "." the seconds are whole, so the fraction is 0 and nothing is consumed.
    if (!Lit(".")) return 0;
    int64_t ns = 0;
    size_t n = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // Digits past the ninth are consumed but dropped, so finer precision is truncated, not
      // rounded.
      if (n < 9) ns = ns * 10 + (s_[pos_] - '0');
      ++n;
      ++pos_;
    }
    // A "." with no digit after it fails, and the "." stays consumed.
    if (n == 0) return std::nullopt;
    // Pads to nine places: ".5" gives 5 and then 500000000 ns.
    for (size_t i = n; i < 9; ++i) ns *= 10;
    return ns;
  }
  // Lets the parser reject any text left after the zone.
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// The weekday name is consumed but never compared with the date.
core::Result<core::TimePoint> ParseRegistrationTime(std::string_view text) {
  using namespace std::chrono;
  // Every failure returns the same message, quoting the input and the layout.
  auto fail = [&] {
    return core::New(fmt::format("parsing time \"{}\" as \"{}\"", text, kRegistrationTimeLayout));
  };
  Scanner sc(text);
  if (!sc.Name(kWeekdays) || !sc.Lit(", ")) return fail();
  auto day = sc.Digits(2);
  if (!day || !sc.Lit(" ")) return fail();
  auto month = sc.Name(kMonths);
  if (!month || !sc.Lit(" ")) return fail();
  auto y = sc.Digits(4);
  if (!y || !sc.Lit(" ")) return fail();
  auto hh = sc.Digits(2);
  if (!hh || !sc.Lit(":")) return fail();
  auto mm = sc.Digits(2);
  if (!mm || !sc.Lit(":")) return fail();
  auto ss = sc.Digits(2);
  if (!ss) return fail();
  auto frac = sc.Fraction();
  if (!frac || !sc.Lit(" ")) return fail();
  // Only "+" or "-" may start the zone, so a letter zone such as "Z" fails.
  int sign = 0;
  if (sc.Lit("+")) {
    sign = 1;
  } else if (sc.Lit("-")) {
    sign = -1;
  } else {
    return fail();
  }
  // The zone is exactly four digits, and nothing may follow it.
  auto zh = sc.Digits(2);
  auto zm = sc.Digits(2);
  if (!zh || !zm || !sc.AtEnd()) return fail();

  // The month index 0..11 becomes 1..12; ymd.ok() rejects dates such as day 00 or 31 Feb.
  const year_month_day ymd{year(*y), std::chrono::month(static_cast<unsigned>(*month + 1)),
                           std::chrono::day(static_cast<unsigned>(*day))};
  // Hour 24 and second 60 are rejected, and so is a zone with more than 23 hours or 59 minutes.
  if (!ymd.ok() || *hh > 23 || *mm > 59 || *ss > 59 || *zh > 23 || *zm > 59) return fail();
  const auto offset = hours(*zh) + minutes(*zm);
  // For "Mon, 02 Jan 2006 15:04:05 -0700": sign is -1 and offset is 7h, so local 15:04:05 minus
  // (-7h) gives 22:04:05 UTC.
  const auto local = sys_days(ymd) + hours(*hh) + minutes(*mm) + seconds(*ss);
  // The fraction is added after the zone shift; duration_cast truncates if TimePoint's duration is
  // coarser than nanoseconds.
  return core::TimePoint(duration_cast<core::TimePoint::duration>(
      (local - sign * offset).time_since_epoch() + nanoseconds(*frac)));
}

// floor rounds toward the past, so a time before the epoch still gets the right second and day.
std::string FormatRegistrationTime(core::TimePoint t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd(days);
  const hh_mm_ss hms(secs - days);
  const weekday wd(days);
  // The year is zero-padded to four digits, and the zone is always "+0000" because the fields come
  // from UTC days.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kWeekdays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace agent_manager
