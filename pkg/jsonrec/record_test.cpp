/*
 * Tests jsonrec against Project, a record with a member of each kind the codecs cover, and small
 * records for repeated keys, Each, IfReadable and NullIsValue. Failures are checked by their whole
 * text and by the DecodeError found in them, and encoding by the dumped text in the ordered and
 * the sorted JSON flavour. The static_asserts at the end fix which types HasCodec accepts.
 */
#include "pkg/jsonrec/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/jsonrec/if_readable.h"
#include "pkg/jsonrec/text.h"
#include "testing/error_matchers.h"

namespace jsonrec_test {

using nlohmann::json;
using nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;
using ::testing::HasSubstr;

// One shared error value, so a test can find it again with ErrorIs after AtKey has wrapped it.
const core::Error kBadDuration = core::New("not a duration");

// A service's own format for a member: whole seconds as "<n>s".
struct SecondsText {
  // Takes no Caps, so the record code calls this two-argument form and no field cap reaches it.
  template <class J>
  core::Error Decode(const J& j, std::chrono::seconds& out) const {
    if (!j.is_string()) return jsonrec::Mismatch("a duration string", j.type_name());
    const std::string& s = j.template get_ref<const std::string&>();
    // A text needs a byte before a closing 's': "5m" is refused with kBadDuration, "90s" goes on.
    if (s.size() < 2 || s.back() != 's') return kBadDuration;
    out = std::chrono::seconds(std::stoll(s.substr(0, s.size() - 1)));
    return {};
  }
  template <class J>
  void Encode(J& j, const std::chrono::seconds& v) const {
    j = std::to_string(v.count()) + "s";
  }
};

// A nested record with one required and one optional member, used in Project alone and as list
// items.
struct Links {
  std::string self;
  std::optional<std::string> next;
};

constexpr auto JsonFields(jsonrec::Tag<Links>) {
  return jsonrec::Fields(jsonrec::Required("self", &Links::self),
                         jsonrec::Optional("next", &Links::next));
}

// The defaults matter: name starts as "unnamed" so a kept default shows apart from a decoded
// value, and the other members start empty or zero so OmitEmpty leaves them out.
struct Project {
  std::string id;
  std::string name = "unnamed";
  std::string description;
  int64_t size = 0;
  int32_t small = 0;
  uint32_t count = 0;
  bool enabled = false;
  double ratio = 0;
  uuidx::UUID uuid;
  TimePoint created;
  core::Secret password;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> limits;
  std::optional<int64_t> quota;
  Links links;
  std::vector<Links> history;
  json extra;
  std::string payload;
  std::chrono::seconds timeout{0};
};

// The caps are the edges the error cases probe: id at most 8 bytes, tags at most 3 items of at
// most 4 bytes each, limits at most 2 entries. This order is the key order of ordered encoding.
constexpr auto JsonFields(jsonrec::Tag<Project>) {
  using jsonrec::OmitEmpty;
  using jsonrec::Optional;
  using jsonrec::Required;
  return jsonrec::Fields(
      Required("id", &Project::id).MaxLen(8), Optional("name", &Project::name),
      OmitEmpty("description", &Project::description), Optional("size", &Project::size),
      OmitEmpty("small", &Project::small), OmitEmpty("count", &Project::count),
      OmitEmpty("enabled", &Project::enabled), OmitEmpty("ratio", &Project::ratio),
      OmitEmpty("uuid", &Project::uuid), OmitEmpty("created", &Project::created),
      OmitEmpty("password", &Project::password),
      OmitEmpty("tags", &Project::tags).MaxItems(3).MaxLen(4),
      OmitEmpty("limits", &Project::limits).MaxItems(2), Optional("quota", &Project::quota),
      Optional("links", &Project::links), OmitEmpty("history", &Project::history),
      OmitEmpty("extra", &Project::extra),
      OmitEmpty("payload", &Project::payload).With(jsonrec::RawText{}),
      OmitEmpty("timeout", &Project::timeout).With(SecondsText{}));
}

// A value for every field, at range edges where it has one (the least int64, the greatest uint32),
// a time with an offset, an uppercase UUID and one key outside the table, which decoding ignores.
constexpr const char* kFull = R"({
  "id": "p1", "name": "web", "description": "front", "size": -9223372036854775808,
  "small": -5, "count": 4294967295, "enabled": true, "ratio": 0.25,
  "uuid": "0A1B2C3D-0000-4000-8000-00000000000F", "created": "2026-01-02T03:04:05.5+01:00",
  "password": "s3cret", "tags": ["a", "bb"], "limits": {"cpu": 4}, "quota": 7,
  "links": {"self": "/p/1", "next": "/p/2"}, "history": [{"self": "/p/0"}],
  "extra": {"z": 1, "a": [true]}, "payload": {"k": [1, 2]}, "timeout": "90s",
  "unknown": {"ignored": true}
})";

// Values come back in the form their codecs keep: the UUID in lowercase, the time moved to UTC
// (03:04 at +01:00 becomes 02:04Z), payload as compact text.
TEST(JsonRecordTest, DecodesEveryKindOfMember) {
  auto got = jsonrec::DecodeText<Project>(kFull);
  ASSERT_OK(got);
  const Project& p = *got;
  EXPECT_EQ(p.id, "p1");
  EXPECT_EQ(p.name, "web");
  EXPECT_EQ(p.description, "front");
  EXPECT_EQ(p.size, INT64_MIN);
  EXPECT_EQ(p.small, -5);
  EXPECT_EQ(p.count, UINT32_MAX);
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.ratio, 0.25);
  EXPECT_EQ(p.uuid.String(), "0a1b2c3d-0000-4000-8000-00000000000f");
  EXPECT_EQ(json_converter::FormatRFC3339Nano(p.created), "2026-01-02T02:04:05.5Z");
  EXPECT_EQ(p.password.Reveal(), "s3cret");
  EXPECT_EQ(p.tags, (std::vector<std::string>{"a", "bb"}));
  EXPECT_EQ(p.limits, (std::map<std::string, int64_t>{{"cpu", 4}}));
  EXPECT_EQ(p.quota, 7);
  EXPECT_EQ(p.links.self, "/p/1");
  EXPECT_EQ(p.links.next, "/p/2");
  ASSERT_EQ(p.history.size(), 1u);
  EXPECT_EQ(p.history[0].self, "/p/0");
  EXPECT_EQ(p.history[0].next, std::nullopt);
  EXPECT_EQ(p.extra, json::parse(R"({"a":[true],"z":1})"));
  EXPECT_EQ(p.payload, R"({"k":[1,2]})");
  EXPECT_EQ(p.timeout, std::chrono::seconds(90));
}

// A missing key and an explicit null both keep each non-required member's default, the
// custom-coded timeout and nested links too, because DecodeField stops at a null before any codec
// runs.
TEST(JsonRecordTest, MissingAndNullValuesKeepTheDefaultsOfOptionalMembers) {
  for (const char* text : {R"({"id":"p"})", R"({"id":"p","name":null,"quota":null,
      "links":null,"tags":null,"password":null,"created":null,"timeout":null})"}) {
    auto got = jsonrec::DecodeText<Project>(text);
    ASSERT_OK(got);
    EXPECT_EQ(got->name, "unnamed") << text;
    EXPECT_EQ(got->quota, std::nullopt) << text;
    EXPECT_TRUE(got->tags.empty()) << text;
    EXPECT_TRUE(got->password.empty()) << text;
    EXPECT_EQ(got->created, TimePoint()) << text;
    EXPECT_EQ(got->timeout, std::chrono::seconds(0)) << text;
    EXPECT_TRUE(jsonrec::Equal(got->links, Links{})) << text;
  }
}

// DecodeInto starts from the caller's object: size is overwritten by the sent 4, while name keeps
// "kept" since no key carries it.
TEST(JsonRecordTest, DecodeInto_LeavesMembersThatAreNotSent) {
  Project p;
  p.name = "kept";
  p.size = 3;
  ASSERT_OK(jsonrec::DecodeInto(json::parse(R"({"id":"p","size":4})"), p));
  EXPECT_EQ(p.name, "kept");
  EXPECT_EQ(p.size, 4);
}

// Each rule, each codec's wrong types and ranges, the caps, and the path to the value.
TEST(JsonRecordTest, RefusesWhatDoesNotFitAndNamesThePath) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each expected text is the whole error: path, colon, reason, or the reason alone when the
  // document itself is wrong. Key segments join with a dot (limits.cpu), index segments without
  // one (tags[1]). An integral float (1e3) and a value past int64 are refused, and int32 and
  // uint32 members name their own ranges.
  const Case cases[] = {
      {R"([])", "expected an object, got array"},
      {R"({})", "id: required key is missing"},
      {R"({"id":null})", "id: required value is null"},
      {R"({"id":7})", "id: expected a string, got number"},
      {R"({"id":"123456789"})", "id: text of 9 bytes is longer than 8"},
      {R"({"id":"p","name":false})", "name: expected a string, got boolean"},
      {R"({"id":"p","size":"1"})", "size: expected an integer, got string"},
      {R"({"id":"p","size":3.5})", "size: expected a 64-bit integer, got 3.5"},
      {R"({"id":"p","size":1e3})", "size: expected a 64-bit integer, got 1000.0"},
      {R"({"id":"p","size":18446744073709551615})",
       "size: expected a 64-bit integer, got 18446744073709551615"},
      {R"({"id":"p","small":2147483648})",
       "small: expected an integer from -2147483648 to 2147483647, got 2147483648"},
      {R"({"id":"p","count":-1})", "count: expected an integer from 0 to 4294967295, got -1"},
      {R"({"id":"p","enabled":"true"})", "enabled: expected a boolean, got string"},
      {R"({"id":"p","ratio":"0.5"})", "ratio: expected a number, got string"},
      {R"({"id":"p","uuid":"0a1b2c3d"})", "uuid: expected a UUID, got a text of another form"},
      {R"({"id":"p","uuid":1})", "uuid: expected a UUID string, got number"},
      {R"({"id":"p","created":"yesterday"})", "created: parsing time \"yesterday\" as RFC 3339"},
      {R"({"id":"p","password":123})", "password: expected a string, got number"},
      {R"({"id":"p","tags":"a"})", "tags: expected an array, got string"},
      {R"({"id":"p","tags":["a","b","c","d"]})", "tags: 4 items are more than 3"},
      {R"({"id":"p","tags":["a",2]})", "tags[1]: expected a string, got number"},
      {R"({"id":"p","tags":["a","12345"]})", "tags[1]: text of 5 bytes is longer than 4"},
      {R"({"id":"p","limits":{"cpu":"x"}})", "limits.cpu: expected an integer, got string"},
      {R"({"id":"p","limits":{"a":1,"b":2,"c":3}})", "limits: 3 items are more than 2"},
      {R"({"id":"p","quota":[]})", "quota: expected an integer, got array"},
      {R"({"id":"p","links":{}})", "links.self: required key is missing"},
      {R"({"id":"p","links":{"self":"/","next":{}}})", "links.next: expected a string, got object"},
      {R"({"id":"p","history":[{"self":"/"},{"self":1}]})",
       "history[1].self: expected a string, got number"},
      {R"({"id":"p","timeout":5})", "timeout: expected a duration string, got number"},
      {R"({"id":"p","timeout":"5m"})", "timeout: not a duration"},
  };
  for (const Case& c : cases) {
    auto got = jsonrec::DecodeText<Project>(c.json);
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_EQ(got.error().text(), c.error) << c.json;
    // Every failure, the custom codec's included, must reach the caller as a DecodeError.
    const auto* d = core::As<jsonrec::DecodeError>(got.error());
    ASSERT_NE(d, nullptr) << c.json;
  }
}

// "1h" does not end in 's', so SecondsText returns kBadDuration; AtKey keeps it as the cause and
// puts "timeout" in the path.
TEST(JsonRecordTest, ACustomCodecsErrorStaysTheCause) {
  auto got = jsonrec::DecodeText<Project>(R"({"id":"p","timeout":"1h"})");
  EXPECT_THAT(got, tmtest::ErrorIs(kBadDuration));
  EXPECT_EQ(core::As<jsonrec::DecodeError>(got.error())->path(), "timeout");
}

// The error comes from tags[0], and its text must not carry the password read before it; in a list
// of secrets the error names only the index of the bad item.
TEST(JsonRecordTest, ASecretNeverShowsInTheError) {
  auto got = jsonrec::DecodeText<Project>(R"({"id":"p","password":"hunter22","tags":[1]})");
  EXPECT_THAT(got, ::testing::Not(tmtest::ErrorHasText("hunter22")));
  auto capped = jsonrec::Decode<std::vector<core::Secret>>(json::parse(R"(["hunter22", 1])"));
  EXPECT_THAT(capped, tmtest::ErrorHasText("[1]: expected a string, got number"));
  EXPECT_THAT(capped, ::testing::Not(tmtest::ErrorHasText("hunter22")));
}

// DecodeText holds the text itself to a byte size and a nesting depth, and reports a text cut
// short.
TEST(JsonRecordTest, TextIsHeldToTheSizeAndDepthCaps) {
  EXPECT_THAT(jsonrec::DecodeText<Project>(R"({"id":"p"})", {.max_bytes = 5, .max_depth = 8}),
              tmtest::ErrorHasText("exceeds the limit of 5 bytes"));
  EXPECT_THAT(jsonrec::DecodeText<Project>(R"({"id":"p","extra":[[[[1]]]]})",
                                           {.max_bytes = 1024, .max_depth = 3}),
              tmtest::ErrorHasText("nests deeper than 3 levels"));
  EXPECT_THAT(jsonrec::DecodeText<Project>(R"({"id":)"),
              tmtest::ErrorHasText("JSON text ends early"));
}

// A default Project writes only id, the Optional members name and size, and links, a nested record
// whose required self is written though empty; every OmitEmpty member is empty and left out.
TEST(JsonRecordTest, EncodesInTableOrderAndLeavesEmptyValuesOut) {
  Project p;
  p.id = "p";
  EXPECT_EQ(jsonrec::Encode(p).dump(),
            R"({"id":"p","name":"unnamed","size":0,"links":{"self":""}})");

  p.links.next = "/n";
  // quota is Optional, not OmitEmpty, so a set 0 is written; RawText writes "not json", which does
  // not parse, as a JSON string.
  p.quota = 0;
  p.payload = "not json";
  EXPECT_EQ(jsonrec::Encode(p).dump(),
            R"({"id":"p","name":"unnamed","size":0,"quota":0,"links":{"self":"","next":"/n"},)"
            R"("payload":"not json"})");
}

// Every field written, in the order of the table, nested records too, in both flavours (the
// unordered one sorts its keys); and a key that two fields share keeps the place of the first
// and the value of the last one written.
struct TwiceNamed {
  std::string first;
  std::string middle;
  std::string last;
};

// "k" appears twice, so KeysUnique is false and EncodeFields writes by key: the first field gives
// "k" its place, and the third overwrites its value unless OmitEmpty drops an empty one.
constexpr auto JsonFields(jsonrec::Tag<TwiceNamed>) {
  return jsonrec::Fields(jsonrec::Optional("k", &TwiceNamed::first),
                         jsonrec::Optional("m", &TwiceNamed::middle),
                         jsonrec::OmitEmpty("k", &TwiceNamed::last));
}

TEST(JsonRecordTest, EncodesEveryFieldOnceInTableOrder) {
  auto full = jsonrec::DecodeText<Project>(kFull);
  ASSERT_OK(full);
  // Written back from kFull, the unknown key is gone, the time is in UTC, the UUID lowercase, and
  // the keys follow the table.
  EXPECT_EQ(jsonrec::Encode(*full).dump(),
            R"({"id":"p1","name":"web","description":"front","size":-9223372036854775808,)"
            R"("small":-5,"count":4294967295,"enabled":true,"ratio":0.25,)"
            R"("uuid":"0a1b2c3d-0000-4000-8000-00000000000f",)"
            R"("created":"2026-01-02T02:04:05.5Z","password":"s3cret","tags":["a","bb"],)"
            R"("limits":{"cpu":4},"quota":7,"links":{"self":"/p/1","next":"/p/2"},)"
            R"("history":[{"self":"/p/0"}],"extra":{"a":[true],"z":1},"payload":{"k":[1,2]},)"
            R"("timeout":"90s"})");
  EXPECT_EQ(jsonrec::Encode<json>(*full).dump(),
            R"({"count":4294967295,"created":"2026-01-02T02:04:05.5Z","description":"front",)"
            R"("enabled":true,"extra":{"a":[true],"z":1},"history":[{"self":"/p/0"}],)"
            R"("id":"p1","limits":{"cpu":4},"links":{"next":"/p/2","self":"/p/1"},)"
            R"("name":"web","password":"s3cret","payload":{"k":[1,2]},"quota":7,"ratio":0.25,)"
            R"("size":-9223372036854775808,"small":-5,"tags":["a","bb"],"timeout":"90s",)"
            R"("uuid":"0a1b2c3d-0000-4000-8000-00000000000f"})");
  // For "1","2","3": "k" is placed by "1", then "3" overwrites it; with an empty last the
  // OmitEmpty field writes nothing and "1" stays.
  EXPECT_EQ(jsonrec::Encode(TwiceNamed{"1", "2", "3"}).dump(), R"({"k":"3","m":"2"})");
  EXPECT_EQ(jsonrec::Encode(TwiceNamed{"1", "2", ""}).dump(), R"({"k":"1","m":"2"})");
}

// Each decode of an encoding, or of kFull parsed as ordered JSON, must be Equal to the first
// decode, so no member is lost or changed on the way.
TEST(JsonRecordTest, RoundTripsThroughBothJsonFlavours) {
  auto first = jsonrec::DecodeText<Project>(kFull);
  ASSERT_OK(first);

  auto text = jsonrec::EncodeText(*first);
  ASSERT_OK(text);
  EXPECT_THAT(*text, HasSubstr(R"("created":"2026-01-02T02:04:05.5Z")"));
  EXPECT_THAT(*text, HasSubstr(R"("payload":{"k":[1,2]})"));
  EXPECT_THAT(*text, HasSubstr(R"("timeout":"90s")"));
  auto again = jsonrec::DecodeText<Project>(*text);
  ASSERT_OK(again);
  EXPECT_TRUE(jsonrec::Equal(*first, *again));

  auto unordered = jsonrec::Decode<Project>(jsonrec::Encode<json>(*first));
  ASSERT_OK(unordered);
  EXPECT_TRUE(jsonrec::Equal(*first, *unordered));
  auto from_ordered = jsonrec::Decode<Project>(ordered_json::parse(kFull));
  ASSERT_OK(from_ordered);
  EXPECT_TRUE(jsonrec::Equal(*first, *from_ordered));
}

TEST(JsonRecordTest, EqualComparesEveryFieldOfTheTable) {
  auto base = jsonrec::DecodeText<Project>(kFull);
  ASSERT_OK(base);
  // Each change touches one kind of member, so every kind of comparison Equal makes is reached,
  // nested records and lists of records included.
  const std::vector<void (*)(Project&)> changes = {
      [](Project& p) { p.id = "p2"; },
      [](Project& p) { p.ratio = 0.5; },
      [](Project& p) { p.password = core::Secret(std::string("other")); },
      [](Project& p) { p.tags.push_back("c"); },
      [](Project& p) { p.limits["cpu"] = 5; },
      [](Project& p) { p.quota.reset(); },
      [](Project& p) { p.links.next.reset(); },
      [](Project& p) { p.history[0].self = "/x"; },
      [](Project& p) { p.extra["z"] = 2; },
      [](Project& p) { p.timeout += std::chrono::seconds(1); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // A copy is Equal before its change, so the false result after it comes from that change
    // alone.
    Project changed = *base;
    EXPECT_TRUE(jsonrec::Equal(changed, *base));
    changes[i](changed);
    EXPECT_FALSE(jsonrec::Equal(changed, *base)) << "change " << i;
  }
}

struct Schedule {
  std::vector<std::chrono::seconds> steps;
  std::map<std::string, std::string> raw;
};

// MaxItems(2) is the field's cap, which Each applies to the list; Each<RawText> keeps every value
// of the raw object as its compact text.
constexpr auto JsonFields(jsonrec::Tag<Schedule>) {
  return jsonrec::Fields(
      jsonrec::Optional("steps", &Schedule::steps).With(jsonrec::Each<SecondsText>{}).MaxItems(2),
      jsonrec::OmitEmpty("raw", &Schedule::raw).With(jsonrec::Each<jsonrec::RawText>{}));
}

TEST(JsonRecordTest, EachAppliesACustomCodecToTheItems) {
  auto got = jsonrec::DecodeText<Schedule>(R"({"steps":["1s","2s"],"raw":{"a":{"x":[1]}}})");
  ASSERT_OK(got);
  EXPECT_EQ(got->steps,
            (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  EXPECT_EQ(got->raw, (std::map<std::string, std::string>{{"a", R"({"x":[1]})"}}));
  // RawText writes each stored text back as the JSON it parses to, so the output matches the
  // input.
  EXPECT_EQ(jsonrec::Encode(*got).dump(), R"({"steps":["1s","2s"],"raw":{"a":{"x":[1]}}})");

  EXPECT_THAT(jsonrec::DecodeText<Schedule>(R"({"steps":["1s","2m"]})"),
              tmtest::ErrorHasText("steps[1]: not a duration"));
  EXPECT_THAT(jsonrec::DecodeText<Schedule>(R"({"steps":["1s","2s","3s"]})"),
              tmtest::ErrorHasText("steps: 3 items are more than 2"));
  EXPECT_THAT(jsonrec::DecodeText<Schedule>(R"({"raw":[]})"),
              tmtest::ErrorHasText("raw: expected an object, got array"));
}

// A record read leniently: a member of another kind, or past its cap, is left as it was and
// the others are still read; caps still apply, and the members are written as usual.
struct Lenient {
  // Defaults that the valid cases never send, so a member left as it was shows.
  std::string name = "unset";
  int64_t count = -1;
  Links links;
};

// name's MaxLen(4) still applies: IfReadable passes caps to the string codec, and a value past
// them is dropped like any other that does not decode.
constexpr auto JsonFields(jsonrec::Tag<Lenient>) {
  return jsonrec::Fields(
      jsonrec::Optional("name", &Lenient::name).With(jsonrec::IfReadable{}).MaxLen(4),
      jsonrec::Optional("count", &Lenient::count).With(jsonrec::IfReadable{}),
      jsonrec::Optional("links", &Lenient::links).With(jsonrec::IfReadable{}));
}

TEST(JsonRecordTest, IfReadableLeavesWhatDoesNotDecode) {
  struct Case {
    std::string text;
    std::string name;
    int64_t count;
    std::string self;
  };
  // "too long" is 8 bytes against the cap of 4 and 1.5 is no integer, so both stay; links with
  // self 7 is dropped whole and self stays empty, since IfReadable decodes into a fresh value and
  // assigns only on success.
  const Case cases[] = {
      {R"({"name":"ab","count":3,"links":{"self":"s"}})", "ab", 3, "s"},
      {R"({"name":5,"count":3})", "unset", 3, ""},
      {R"({"name":"too long","count":1.5})", "unset", -1, ""},
      {R"({"count":"3","links":{"self":7}})", "unset", -1, ""},
      {R"({"links":[]})", "unset", -1, ""},
  };
  for (const auto& c : cases) {
    auto got = jsonrec::DecodeText<Lenient>(c.text);
    ASSERT_OK(got) << c.text;
    EXPECT_EQ(got->name, c.name) << c.text;
    EXPECT_EQ(got->count, c.count) << c.text;
    EXPECT_EQ(got->links.self, c.self) << c.text;
  }
  // Only the members are lenient: a document that is no object still fails.
  EXPECT_THAT(jsonrec::DecodeText<Lenient>("[]"),
              tmtest::ErrorTextIs("expected an object, got array"));
  auto got = jsonrec::DecodeText<Lenient>(R"({"name":"ab","count":3,"links":{"self":"s"}})");
  ASSERT_OK(got);
  EXPECT_EQ(jsonrec::Encode(*got).dump(), R"({"name":"ab","count":3,"links":{"self":"s"}})");
}

TEST(JsonRecordTest, EncodingATextThatIsNoUtf8FailsAsAnError) {
  Project p;
  p.id = "\xff";
  EXPECT_THAT(jsonrec::EncodeText(p), tmtest::ErrorHasText("invalid UTF-8"));
}

// A peer that tells null from a missing key: null reads as unset and unset writes as null;
// without NullIsValue an unset member is left out.
struct NullableLimits {
  std::optional<std::map<std::string, int>> nullable;
  std::optional<std::map<std::string, int>> plain;
};

constexpr auto JsonFields(jsonrec::Tag<NullableLimits>) {
  return jsonrec::Fields(jsonrec::Optional("nullable", &NullableLimits::nullable).NullIsValue(),
                         jsonrec::Optional("plain", &NullableLimits::plain));
}

TEST(JsonRecordTest, NullIsValueWritesAnUnsetOptionalAsNull) {
  // Both unset: nullable is written as null, since EncodeField goes on for NullIsValue and the
  // optional codec writes nothing into the null slot; plain is left out.
  EXPECT_EQ(jsonrec::Encode(NullableLimits{}).dump(), R"({"nullable":null})");
  // Set but empty, both are written as {}: Optional, unlike OmitEmpty, writes an empty value.
  EXPECT_EQ(
      jsonrec::Encode(NullableLimits{std::map<std::string, int>{}, std::map<std::string, int>{}})
          .dump(),
      R"({"nullable":{},"plain":{}})");
  NullableLimits held{std::map<std::string, int>{{"a", 1}}, std::nullopt};
  // With NullIsValue the null goes to the optional codec, which resets the member; without it the
  // null would count as missing and {"a":1} would stay.
  ASSERT_OK(jsonrec::DecodeInto(nlohmann::json::parse(R"({"nullable":null})"), held));
  EXPECT_FALSE(held.nullable.has_value());
}

struct NoTable {};
// HasCodec looks through lists, maps and optionals to the item type.
static_assert(jsonrec::HasCodec<std::vector<std::optional<Links>>>);
static_assert(jsonrec::HasCodec<std::map<std::string, nlohmann::json>>);
// NoTable has no table and no codec, so no container of it gets one.
static_assert(!jsonrec::HasCodec<NoTable>);
static_assert(!jsonrec::HasCodec<std::vector<NoTable>>);
static_assert(!jsonrec::HasCodec<std::optional<std::map<std::string, NoTable>>>);

}  // namespace jsonrec_test
