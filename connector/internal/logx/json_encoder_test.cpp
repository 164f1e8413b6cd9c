/*
 * Tests the JSON encoder. FormatTime is checked under several time zones, including instants
 * before the epoch, and FormatSeconds at its edges. The record layout is checked for each field
 * type and for the "-verbose" companions of errors. Every text's escaping is compared with the
 * JSON library's own output, with DEL and the C1 controls escaped in addition. ScopedTZ sets the
 * process time zone for one case, At builds instants from nanoseconds since the epoch, and
 * DetailedNode supplies errors whose detailed form differs from their text.
 */
#include "connector/internal/logx/json_encoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "pkg/core/detailed_error.h"

namespace logx {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Sets the process-wide TZ variable for its lifetime and restores the earlier value on
// destruction, or unsets it if there was none. An earlier empty TZ is treated as unset.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The string is copied because the pointer from getenv may not stay valid once setenv changes
    // the variable.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to read TZ again by itself; tzset makes the new zone take effect
    // for FormatTime.
    tzset();
  }
  ~ScopedTZ() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

// An error node with a detailed form, like the domain errors with their stacks.
class DetailedNode final : public core::ErrorNode, public core::DetailedError {
 public:
  // Text is the short form written under the field's key; DetailedText is the form the encoder
  // adds under "<key>-verbose" when it differs from the text.
  DetailedNode(std::string text, std::string detailed)
      : text_(std::move(text)), detailed_(std::move(detailed)) {}
  std::string Text() const override { return text_; }
  std::string DetailedText() const override { return detailed_; }

 private:
  std::string text_, detailed_;
};

std::chrono::system_clock::time_point At(std::int64_t unix_ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(unix_ns)));
}

TEST(FormatTimeTest, FractionAndOffset) {
  struct Case {
    const char* tz;
    std::int64_t unix_ns;
    const char* want;
  };
  // POSIX TZ offsets have the opposite sign, so "XYZ-02:30" is 2:30 ahead of UTC: 10:31:27 UTC
  // becomes 13:01:27 with "+02:30". A fraction of 10 ns, nine digits "000000010", loses its
  // trailing zero to give ".00000001". For INT64_MIN the division gives -9223372036 s with a
  // remainder of -854775808 ns; adding 10^9 to the remainder and taking one second away gives
  // ".145224192".
  const Case cases[] = {
      {"UTC0", 1784197887000000000, "2026-07-16T10:31:27Z"},
      {"UTC0", 1784197887500000000, "2026-07-16T10:31:27.5Z"},
      {"UTC0", 1784197887123456789, "2026-07-16T10:31:27.123456789Z"},
      {"UTC0", 1784197887001000000, "2026-07-16T10:31:27.001Z"},
      {"XYZ-02:30", 1784197887250000000, "2026-07-16T13:01:27.25+02:30"},
      {"XYZ+05", 1784197887000000000, "2026-07-16T05:31:27-05:00"},
      {"XYZ+03:30", 1784197887000000010, "2026-07-16T07:01:27.00000001-03:30"},
      // Before the epoch the fraction still counts forward from the whole second.
      {"UTC0", -500000000, "1969-12-31T23:59:59.5Z"},
      {"UTC0", -1, "1969-12-31T23:59:59.999999999Z"},
      {"UTC0", INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
      {"UTC0", 0, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    // Each case sets its own zone before formatting, because localtime_r reads the current zone.
    EXPECT_EQ(FormatTime(At(c.unix_ns)), c.want) << c.tz << " " << c.unix_ns;
  }
}

TEST(FormatSecondsTest, SecondsWithFraction) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // Negative values get a sign and the magnitude's digits: -250 ms gives "-0.25".
  // nanoseconds::min() checks that the magnitude is taken without overflowing.
  const Case cases[] = {
      {milliseconds(1500), "1.5"}, {seconds(2), "2"},
      {milliseconds(1), "0.001"},  {nanoseconds(1), "0.000000001"},
      {seconds(0), "0"},           {milliseconds(-250), "-0.25"},
      {seconds(130), "130"},       {nanoseconds::min(), "-9223372036.854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSeconds(c.d), c.want) << c.d.count();
}

// Each error has a role in the cases below. `plain` has no detailed form. `domain` has one.
// `wrapped_domain` has a text of its own, and its detailed form is found through its cause. `same`
// has a detailed form equal to its text, so no companion is written.
TEST(EncodeJSONTest, RecordLayoutAndFieldTypes) {
  ScopedTZ tz("UTC0");
  core::Error plain = core::New("disk full");
  core::Error domain =
      core::Make<DetailedNode>("domain=D code=C", "domain=D code=C\nmain\n\tx.cpp:1");
  core::Error wrapped_domain = core::WithCause("failed to save: domain=D code=C", domain);
  core::Error same = core::Make<DetailedNode>("same", "same");

  struct Case {
    const char* name;
    logcore::Record rec;
    std::string want;
  };
  // The shared start of most expected lines: 1784197887.5 s after the epoch, written in UTC with
  // its half second kept.
  const std::string head = R"({"ts":"2026-07-16T10:31:27.5Z","level":"info",)";
  // Builds a record with message "hello" at the fixed instant. An empty logger or caller means
  // that key is left out of the line.
  auto rec = [](std::string logger, std::vector<logcore::Field> fields,
                logcore::Level level = logcore::Level::kInfo, std::string caller = "") {
    logcore::Record r;
    r.time = At(1784197887500000000);
    r.level = level;
    r.logger = std::move(logger);
    r.message = "hello";
    r.caller = std::move(caller);
    r.fields = std::move(fields);
    return r;
  };
  // These cases check several behaviours. "a\"b\n" keeps JSON's own escapes. Objects keep their
  // fields in order. A null error is written as "<nil>". The lone byte 0xFF becomes U+FFFD (bytes
  // EF BF BD) instead of failing the record.
  const Case cases[] = {
      {"root logger, no caller", rec("", {}),
       head + R"("msg":"hello"})"
              "\n"},
      {"name and caller", rec("app.trap", {}, logcore::Level::kInfo, "trap/trap.cpp:12"),
       head + R"("logger":"app.trap","msg":"hello","caller":"trap/trap.cpp:12"})"
              "\n"},
      {"levels", rec("", {}, logcore::Level::kWarn),
       R"({"ts":"2026-07-16T10:31:27.5Z","level":"warn","msg":"hello"})"
       "\n"},
      {"scalars",
       rec("", {logcore::Str("s", "a\"b\n"), logcore::Int("n", -3), logcore::Bool("b", true),
                logcore::Float("f", 0.25), logcore::Dur("execution-duration", milliseconds(1500))}),
       head + R"("msg":"hello","s":"a\"b\n","n":-3,"b":true,"f":0.25,"execution-duration":1.5})"
              "\n"},
      {"integer extremes",
       rec("",
           {logcore::Int("lo", INT64_MIN), logcore::Int("hi", INT64_MAX), logcore::Int("zero", 0)}),
       head + R"("msg":"hello","lo":-9223372036854775808,"hi":9223372036854775807,"zero":0})"
              "\n"},
      {"object and list",
       rec("", {logcore::Obj(
                    "exe-info",
                    {logcore::Str("name", "tethermill"), logcore::Str("version", "1.44.0"),
                     logcore::Str("build", "924"), logcore::Str("date", "2026-07-16T10:31:27Z")}),
                logcore::Strs("collectors", {"a", "b"})}),
       head +
           R"("msg":"hello","exe-info":{"name":"tethermill","version":"1.44.0","build":"924","date":"2026-07-16T10:31:27Z"},"collectors":["a","b"]})"
           "\n"},
      {"nil error", rec("", {logcore::Err(core::Error())}),
       head + R"("msg":"hello","error":"<nil>"})"
              "\n"},
      {"plain error has no companion", rec("", {logcore::Err(plain)}),
       head + R"("msg":"hello","error":"disk full"})"
              "\n"},
      {"detailed error gets a companion", rec("", {logcore::NamedErr("cause", domain)}),
       head +
           R"("msg":"hello","cause":"domain=D code=C","cause-verbose":"domain=D code=C\nmain\n\tx.cpp:1"})"
           "\n"},
      {"detailed form found through a wrapper", rec("", {logcore::Err(wrapped_domain)}),
       head +
           R"("msg":"hello","error":"failed to save: domain=D code=C","error-verbose":"domain=D code=C\nmain\n\tx.cpp:1"})"
           "\n"},
      {"detailed form equal to the text is not repeated", rec("", {logcore::Err(same)}),
       head + R"("msg":"hello","error":"same"})"
              "\n"},
      {"invalid UTF-8 is replaced, not fatal", rec("", {logcore::Str("s", "\xff")}),
       head + "\"msg\":\"hello\",\"s\":\"\xEF\xBF\xBD\"}\n"},
  };
  // Appended to a writer's buffer, a line leaves the lines held before it as they were (a raw
  // DEL or C1 control there is not the new line's to escape).
  const std::string held = "{\"msg\":\"held \xC2\x85 \x7f\"}\n";
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJSON(c.rec), c.want) << c.name;
    std::string buf = held;
    // AppendJSON escapes only from where its own text begins, so the raw C2 85 and 7F in `held`
    // must come back unchanged.
    AppendJSON(buf, c.rec);
    EXPECT_EQ(buf, held + c.want) << c.name;
  }
}

// Every text is written as the JSON library writes it, except that DEL and the C1 controls
// (U+0080 to U+009F), which the library leaves raw, are escaped: each ASCII character alone and
// amid others (the control characters, the quote, the backslash, DEL), valid UTF-8, C1
// controls, and bytes that are not UTF-8 (replaced), including a character cut at the end.
TEST(EncodeJSONTest, TextsAreEscapedAsTheJSONLibraryDoes) {
  // The texts cover URL characters and JSON's escapes, multi-byte characters, and invalid bytes.
  // The invalid cases include a character cut short at the end, overlong forms, a surrogate, and a
  // code point above U+10FFFF. C1 controls appear at the edges of their range and next to invalid
  // bytes.
  std::vector<std::string> texts = {"",
                                    "plain text",
                                    "http://h:5000/v3/auth/tokens?x=1&y=%20",
                                    "a\"b\\c\n\r\t\b\f\x01\x1f\x7f/end",
                                    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                    "bad \xff\xfe then \"quoted\"",
                                    "cut \xE2\x82",
                                    "\xC3\x28 overlong \xC0\xAF",
                                    "surrogate \xED\xA0\x80 and past U+10FFFF \xF4\x90\x80\x80",
                                    "next line \xC2\x85 forged",
                                    "\xC2\x80\xC2\x9F\xC2\xA0 edges",
                                    "bad \xff with \x7f and \xC2\x85"};
  // Every ASCII byte is tried alone and between two letters, so an escape is checked both at the
  // start of a text and in its middle.
  for (int c = 0; c < 0x80; ++c) {
    texts.push_back(std::string(1, static_cast<char>(c)));
    texts.push_back("x" + std::string(1, static_cast<char>(c)) + "y");
  }
  for (const std::string& text : texts) {
    logcore::Record r;
    r.time = At(0);
    r.message = text;
    // The same text is used as the message, a field key and a field value, so all three paths
    // through the encoder are compared.
    r.fields = {logcore::Str(text, text)};
    std::string lib;
    for (char c :
         nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
      const bool c1 = !lib.empty() && lib.back() == '\xC2' && (c & 0xE0) == 0x80;
      if (c == '\x7f') {
        lib += "\\u007f";
      } else if (c1) {
        lib.back() = '\\';
        lib += fmt::format("u{:04x}", static_cast<unsigned char>(c));
      } else {
        lib += c;
      }
    }
    // Checks that no raw DEL is left in the expected form itself.
    EXPECT_EQ(lib.find('\x7f'), std::string::npos);
    const std::string line = EncodeJSON(r);
    // Only the part after the level is compared: the message, then the field written as key:value.
    // On failure the text is printed with all non-ASCII escaped, so it can be read.
    EXPECT_NE(line.find(",\"msg\":" + lib + "," + lib + ":" + lib + "}\n"), std::string::npos)
        << nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)
        << " -> " << line;
  }
}

}  // namespace
}  // namespace logx
