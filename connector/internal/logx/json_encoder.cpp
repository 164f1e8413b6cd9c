#include "connector/internal/logx/json_encoder.h"

#include <fmt/format.h>
#include <time.h>

#include <cinttypes>
#include <cmath>
#include <nlohmann/json.hpp>

#include "pkg/json_converter/quote.h"

namespace logx {

namespace {

// Valid UTF-8 is escaped by hand, byte for byte as the JSON library escapes it, without building
// a JSON value and a serializer per string. Invalid UTF-8 goes through the library, which
// replaces what is invalid rather than failing the whole record.
void AppendString(std::string& out, const std::string& s) {
  if (json_converter::AppendQuoted(out, s)) return;
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendValue(std::string& out, const logcore::FieldValue& v);

void AppendFields(std::string& out, const std::vector<logcore::Field>& fields, bool leading_comma);

void AppendDouble(std::string& out, double d) {
  if (std::isfinite(d)) {
    out += fmt::format("{}", d);
  } else {
    // JSON has no infinities or NaN; write them as strings.
    out += std::isnan(d) ? "\"NaN\"" : (d > 0 ? "\"+Inf\"" : "\"-Inf\"");
  }
}

void AppendValue(std::string& out, const logcore::FieldValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendString(out, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendDouble(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += FormatSeconds(x);
        } else if constexpr (std::is_same_v<T, core::Error>) {
          AppendString(out, x ? x.text() : std::string("<nil>"));
        } else if constexpr (std::is_same_v<T, logcore::Object>) {
          out += '{';
          AppendFields(out, x, false);
          out += '}';
        } else if constexpr (std::is_same_v<T, logcore::StringList>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            AppendString(out, x[i]);
          }
          out += ']';
        }
      },
      v);
}

void AppendFields(std::string& out, const std::vector<logcore::Field>& fields, bool leading_comma) {
  bool comma = leading_comma;
  for (const logcore::Field& f : fields) {
    if (comma) out += ',';
    comma = true;
    AppendString(out, f.key);
    out += ':';
    AppendValue(out, f.value);
    if (const auto* err = std::get_if<core::Error>(&f.value)) {
      std::string verbose = logcore::VerboseText(*err);
      if (!verbose.empty()) {
        out += ',';
        AppendString(out, f.key + "-verbose");
        out += ':';
        AppendString(out, verbose);
      }
    }
  }
}

}  // namespace

std::string FormatSeconds(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  std::string out;
  if (ns < 0) {
    out += '-';
    // Avoid overflow on the most negative value by working in unsigned.
  }
  std::uint64_t abs =
      ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  out += std::to_string(abs / 1000000000ULL);
  std::uint64_t frac = abs % 1000000000ULL;
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns_since = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_since / 1000000000;
  std::int64_t frac = ns_since % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string EncodeJSON(const logcore::Record& r) {
  std::string out;
  out.reserve(256);
  out += "{\"ts\":\"";
  out += FormatTime(r.time);
  out += "\",\"level\":\"";
  out += logcore::LevelName(r.level);
  out += '"';
  if (!r.logger.empty()) {
    out += ",\"logger\":";
    AppendString(out, r.logger);
  }
  out += ",\"msg\":";
  AppendString(out, r.message);
  if (!r.caller.empty()) {
    out += ",\"caller\":";
    AppendString(out, r.caller);
  }
  AppendFields(out, r.fields, true);
  out += "}\n";
  return out;
}

}  // namespace logx
