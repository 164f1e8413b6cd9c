#include "connector/internal/logx/json_encoder.h"

#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <nlohmann/json.hpp>

#include "pkg/json_converter/quote.h"

namespace logx {

namespace {

// Appends `v` in decimal, zero-padded to at least `width` digits. Log records are encoded by the
// thousand: these few lines cost a tenth of a formatting library's call.
void AppendPadded(std::string& out, std::uint64_t v, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// Appends "." and the nine-digit fraction `frac` (0 < frac < 10^9) without its trailing zeros.
void AppendFraction(std::string& out, std::uint64_t frac) {
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int len = 9;
  while (len > 0 && digits[len - 1] == '0') --len;
  out += '.';
  out.append(digits, static_cast<size_t>(len));
}

void AppendSeconds(std::string& out, std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns < 0) out += '-';
  // Avoid overflow on the most negative value by working in unsigned.
  std::uint64_t abs =
      ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  AppendPadded(out, abs / 1000000000ULL, 1);
  if (std::uint64_t frac = abs % 1000000000ULL; frac != 0) AppendFraction(out, frac);
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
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
  const std::int64_t year = static_cast<std::int64_t>(tm.tm_year) + 1900;
  if (year < 0) {
    out += '-';
    AppendPadded(out, static_cast<std::uint64_t>(-year), 3);
  } else {
    AppendPadded(out, static_cast<std::uint64_t>(year), 4);
  }
  out += '-';
  AppendPadded(out, static_cast<std::uint64_t>(tm.tm_mon + 1), 2);
  out += '-';
  AppendPadded(out, static_cast<std::uint64_t>(tm.tm_mday), 2);
  out += 'T';
  AppendPadded(out, static_cast<std::uint64_t>(tm.tm_hour), 2);
  out += ':';
  AppendPadded(out, static_cast<std::uint64_t>(tm.tm_min), 2);
  out += ':';
  AppendPadded(out, static_cast<std::uint64_t>(tm.tm_sec), 2);
  if (frac != 0) AppendFraction(out, static_cast<std::uint64_t>(frac));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  AppendPadded(out, static_cast<std::uint64_t>(off / 3600), 2);
  out += ':';
  AppendPadded(out, static_cast<std::uint64_t>((off % 3600) / 60), 2);
}

// Escapes DEL and the C1 controls (U+0080 to U+009F) of the JSON text written from `from` on:
// JSON lets them pass raw, but a terminal acts on them (U+0085 is a line break to some readers),
// so a text from outside could forge or hide lines when the log is read.
void EscapeInvisible(std::string& out, size_t from) {
  size_t at = from;
  for (; at < out.size(); ++at) {
    const auto c = static_cast<unsigned char>(out[at]);
    if (c == 0x7F || (c == 0xC2 && at + 1 < out.size() &&
                      (static_cast<unsigned char>(out[at + 1]) & 0xE0) == 0x80)) {
      break;
    }
  }
  if (at == out.size()) return;
  std::string tail;
  tail.reserve(out.size() - at + 16);
  for (size_t i = at; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    // The text is valid UTF-8 here, so 0xC2 always starts a character.
    if (c == 0x7F) {
      tail += "\\u007f";
    } else if (c == 0xC2 && i + 1 < out.size() &&
               (static_cast<unsigned char>(out[i + 1]) & 0xE0) == 0x80) {
      tail += fmt::format("\\u{:04x}", static_cast<unsigned char>(out[++i]));
    } else {
      tail += static_cast<char>(c);
    }
  }
  out.resize(at);
  out += tail;
}

// Valid UTF-8 is escaped by hand, byte for byte as the JSON library escapes it, without building
// a JSON value and a serializer per string. Invalid UTF-8 goes through the library, which
// replaces what is invalid rather than failing the whole record. DEL and the C1 controls are
// escaped besides.
void AppendString(std::string& out, const std::string& s) {
  const size_t from = out.size();
  if (!json_converter::AppendQuoted(out, s)) {
    out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  EscapeInvisible(out, from);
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
          char buf[24];
          auto res = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, res.ptr);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendDouble(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          AppendSeconds(out, x);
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
  std::string out;
  AppendSeconds(out, d);
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendTime(out, t);
  return out;
}

std::string EncodeJSON(const logcore::Record& r) {
  std::string out;
  out.reserve(256);
  AppendJSON(out, r);
  return out;
}

void AppendJSON(std::string& out, const logcore::Record& r) {
  out += "{\"ts\":\"";
  AppendTime(out, r.time);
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
}

}  // namespace logx
