/*
 * Reads the identity service's timestamps into system_clock time points and reads single members
 * of its JSON objects. It also writes body members and query keys, each only when its value is
 * set. All readers go through Member, which throws nlohmann's type error 302 when the holder isn't
 * an object and treats a null member as absent. A member of the wrong type throws from nlohmann's
 * get, and TimeMember rethrows a ParseTime failure as other_error 501.
 */
#include "connector/internal/openstack/keystone/fields.h"

#include <nlohmann/json.hpp>

#include "pkg/strx/strx.h"

namespace keystone {

using namespace std::chrono_literals;

namespace {

using json = nlohmann::json;

// Reads exactly `n` decimal digits at `pos`; false when there are fewer.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // The length check comes before any read, and pos moves only after all n digits pass, so a
  // failed read leaves pos unchanged, though out may hold a partial number.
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

const json* Member(const json& obj, const char* key) {
  if (!obj.is_object()) throw json::type_error::create(302, "object expected", &obj);
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

core::Result<Time> ParseTime(std::string_view text) {
  const core::Error bad = core::New("failed to parse time " + strx::Quote(text));
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  // The fields have fixed widths: "2016-11-06T15:32:17" gives 2016, 11, 6, 15, 32 and 17 and
  // leaves pos at 19; a lowercase t is taken as well.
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
  // date.ok() refuses month 13 and February 30; second 60 passes and, added as 60 s, lands on the
  // next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return bad;
  std::chrono::nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // The first digit counts tenths, 100000000 ns, so ".527363" sums to 527363000 ns; from the
    // tenth digit on, scale is 0, so further digits are read but add nothing.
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
  // With no text left the time is UTC; otherwise only Z, z or a full ±hh:mm is taken, so "+2" and
  // " Z" are refused.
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
      offset = std::chrono::hours(oh) + std::chrono::minutes(om);
      // The offset is subtracted below: 15:32:17+02:00 becomes 13:32:17 UTC, and -01:30 adds 1 h
      // 30 min.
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
  // Casting min and max to seconds truncates toward zero, and the extra second leaves room for the
  // fraction (under 1 s) added at the end, so the final cast and sum stay inside Time::duration.
  const auto lowest = std::chrono::duration_cast<std::chrono::seconds>(Time::duration::min()) + 1s;
  const auto highest = std::chrono::duration_cast<std::chrono::seconds>(Time::duration::max()) - 1s;
  if (at.time_since_epoch() < lowest || at.time_since_epoch() > highest) {
    return core::New("time " + strx::Quote(text) + " is out of range");
  }
  return std::chrono::time_point_cast<Time::duration>(at) + fraction;
}

std::string StringMember(const json& obj, const char* key) {
  const json* m = Member(obj, key);
  return m ? m->get<std::string>() : std::string();
}

bool BoolMember(const json& obj, const char* key) {
  const json* m = Member(obj, key);
  return m ? m->get<bool>() : false;
}

std::vector<std::string> StringListMember(const json& obj, const char* key) {
  const json* m = Member(obj, key);
  return m ? m->get<std::vector<std::string>>() : std::vector<std::string>();
}

Links LinksMember(const json& obj, const char* key) {
  Links links;
  const json* m = Member(obj, key);
  if (!m) return links;
  if (!m->is_object()) throw json::type_error::create(302, "links must be an object", m);
  for (const auto& [name, value] : m->items()) {
    // Null links are dropped; any other value that is not a string throws from get.
    if (!value.is_null()) links[name] = value.get<std::string>();
  }
  return links;
}

Options OptionsMember(const json& obj, const char* key) {
  Options options;
  const json* m = Member(obj, key);
  if (!m) return options;
  if (!m->is_object()) throw json::type_error::create(302, "options must be an object", m);
  // dump() keeps compact JSON text: true becomes "true", "x" becomes "\"x\"", and null is kept as
  // "null", unlike in LinksMember.
  for (const auto& [name, value] : m->items()) options[name] = value.dump();
  return options;
}

std::optional<Time> TimeMember(const json& obj, const char* key) {
  const json* m = Member(obj, key);
  if (!m) return std::nullopt;
  auto t = ParseTime(m->get<std::string>());
  // Bad time text becomes other_error 501 carrying ParseTime's message, so it travels like the
  // type errors.
  if (!t.ok()) throw json::other_error::create(501, t.error().text(), m);
  return *t;
}

void PutString(json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

void PutBool(json& obj, const char* key, const std::optional<bool>& value) {
  if (value) obj[key] = *value;
}

void PutStringList(json& obj, const char* key, const std::vector<std::string>& value) {
  if (!value.empty()) obj[key] = value;
}

void PutOptions(json& obj, const char* key, const Options& value) {
  if (value.empty()) return;
  json options = json::object();
  for (const auto& [name, raw] : value) {
    // A value that is not JSON text is sent as a JSON string of that text.
    json v = json::parse(raw, nullptr, false);
    // Parsing without exceptions yields a discarded value on bad text; "true" goes out as JSON
    // true, which reverses what OptionsMember stores.
    options[name] = v.is_discarded() ? json(raw) : std::move(v);
  }
  obj[key] = std::move(options);
}

void QueryString(urlx::Values& q, const char* key, const std::string& value) {
  if (!value.empty()) q.Set(key, value);
}

void QueryBool(urlx::Values& q, const char* key, const std::optional<bool>& value) {
  if (value) q.Set(key, *value ? "true" : "false");
}

void QueryList(urlx::Values& q, const char* key, const std::vector<std::string>& value) {
  if (value.empty()) return;
  std::string joined;
  for (const std::string& v : value) {
    // The comma goes in only once some text exists: {"a", "b c"} joins to "a,b c".
    if (!joined.empty()) joined += ',';
    joined += v;
  }
  q.Set(key, std::move(joined));
}

core::Error NameRequired(std::string_view kind) {
  return core::New(std::string(kind) + " name is required");
}

}  // namespace keystone
