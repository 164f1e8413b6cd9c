/*
 * Tests domain error records end to end. The cases cover wrapping causes with Domain and
 * Error::Wrap, finding the first record in a chain with Get, and writing and reading both JSON
 * dialects. They also check that hostile bodies are refused, that database columns pass through
 * Scan and Value, and how stacks are extracted and formatted and records become log fields. Each
 * test builds records directly and checks the error text, the exact JSON bytes or record equality.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/errorx/errorx.h"
#include "pkg/json_converter/parse.h"
#include "pkg/model/errorm/interface.h"
#include "pkg/model/errorm/record.h"
#include "pkg/model/errorm/stack.h"
#include "testing/error_matchers.h"

namespace errorm {
namespace {

// A plain error with no record and no stack, used as a cause and as the case where Get and
// ExtractStack find nothing.
const core::Error kDiskFull = core::New("disk full");

TEST(Errorm, DomainWrapAndFrom) {
  Domain d("D");
  core::Error e = d.Wrap("C", kDiskFull);
  // Wrap takes the cause's text as the message, and the text puts domain and code first: "domain=D
  // code=C" + ": " + "disk full".
  EXPECT_EQ(e.text(), "domain=D code=C: disk full");
  ErrorPtr rec = Get(e);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->message, "disk full");
  EXPECT_EQ(e.Unwrap(), kDiskFull);
  EXPECT_TRUE(core::Is(e, kDiskFull));
  // Wrap fills only domain, code and message; context, debug and the link stay empty.
  EXPECT_TRUE(rec->context.empty() && rec->debug.empty() && !rec->kb_link);
  // An empty cause gives an empty result, not a record without a message.
  EXPECT_OK(d.Wrap("C", core::Error()));
  EXPECT_EQ(d.Kind("C"), (Kind{"D", "C"}));
  EXPECT_EQ(core::As<Interface>(e)->Kind(), (Kind{"D", "C"}));

  // From a domain error: message is its text, one cause per error of the chain.
  ErrorPtr from = Domain("D2").From("C2", core::Wrap(e, "failed to X"));
  ASSERT_TRUE(from);
  EXPECT_EQ(from->message, "failed to X: domain=D code=C: disk full");
  // Causes are stored as JSON text under debug "causes", one per link of the chain: the
  // core::Wrap, the domain error, then kDiskFull.
  auto causes = nlohmann::json::parse(from->debug.at("causes"));
  ASSERT_EQ(causes.size(), 3u);
  EXPECT_EQ(causes[0]["message"], "failed to X: domain=D code=C: disk full");
  EXPECT_EQ(causes[1]["message"], "domain=D code=C: disk full");
  EXPECT_FALSE(causes[1].contains("stack"));  // a domain error without debug "stack"
  // A plain error has no stack, and the Cause field list omits an empty stack, so only "message"
  // is written.
  EXPECT_EQ(causes[2], nlohmann::json::parse(R"({"message":"disk full"})"));
  EXPECT_FALSE(Domain("D").From("C", core::Error()));
}

TEST(Errorm, RecordWrapCopiesTheTemplate) {
  // Wrap clones the template, so its message stays "failed to X" while the wrapped copy gets ":
  // disk full" appended.
  auto tmpl = std::make_shared<Error>(Error{"D", "C", "failed to X", {}, {}, {}});
  core::Error e = Error::Wrap(tmpl, kDiskFull);
  EXPECT_EQ(Get(e)->message, "failed to X: disk full");
  EXPECT_EQ(tmpl->message, "failed to X");
  EXPECT_EQ(e.Unwrap(), kDiskFull);

  auto empty = std::make_shared<Error>(Error{"D", "C", "", {}, {}, {}});
  EXPECT_EQ(Get(Error::Wrap(empty, kDiskFull))->message, "disk full");
  // Without a cause, Wrap still returns a domain error over the copy, but Unwrap gives nothing.
  core::Error no_cause = Error::Wrap(empty, core::Error());
  ASSERT_TRUE(no_cause);
  EXPECT_FALSE(no_cause.Unwrap());
  EXPECT_NE(Get(no_cause), empty);  // a copy
  EXPECT_OK(Error::Wrap(nullptr, kDiskFull));
  // Interface shares the record rather than cloning it, so Get returns the same pointer.
  EXPECT_EQ(Get(Error::Interface(empty)), empty);
  EXPECT_OK(Error::Interface(ErrorPtr()));
}

TEST(Errorm, NestedDomainsAndGet) {
  core::Error inner = Domain("D1").Wrap("C1", core::New("m"));
  core::Error outer = Domain("D2").Wrap("C2", inner);
  // Each Wrap takes the inner error's full text as its message, so the domain prefixes nest.
  EXPECT_EQ(outer.text(), "domain=D2 code=C2: domain=D1 code=C1: m");
  EXPECT_EQ(Get(outer)->domain, Domain("D2"));
  // Get looks through a non-domain wrapper to reach the inner record.
  EXPECT_EQ(Get(core::Wrap(inner, "failed to run"))->domain, Domain("D1"));
  // In a join the plain error is skipped and the first domain error found supplies the record.
  EXPECT_EQ(Get(core::Join({core::New("x"), inner}))->code, "C1");
  EXPECT_FALSE(Get(kDiskFull));
}

TEST(Errorm, WritesKeysInOrderAndOmitsEmpty) {
  Error minimal{"D", "C", "", {}, {}, {}};
  // Domain and code are required and always written; an empty message, context and debug and an
  // absent link are left out.
  EXPECT_EQ(minimal.MarshalJSON(), R"({"domain":"D","code":"C"})");

  // A present but empty link is still written, with all six keys and build as 0.
  Error with_link{"D", "C", "", {}, {}, KBLinkInfo{}};
  EXPECT_EQ(with_link.MarshalJSON(),
            R"({"domain":"D","code":"C","kb_link":{"line_tag":"","ser_code":"","version":"",)"
            R"("build":0,"product":"","os":""}})");

  Error full{"D",
             "C",
             "m",
             {{"zeta", "1"}, {"alpha", R"({ "b" : 2, "a" : [1, 2] })"}},
             {{"stack", "[]"}},
             KBLinkInfo{"lt", "sc", "1.0", 42, "p", "linux"}};
  // Context keys come out sorted by the std::map (alpha before zeta), and raw values are rewritten
  // compactly while keeping their own key order ("b" before "a").
  EXPECT_EQ(full.MarshalJSON(),
            R"({"domain":"D","code":"C","message":"m","context":{"alpha":{"b":2,"a":[1,2]},)"
            R"("zeta":1},"debug":{"stack":[]},"kb_link":{"line_tag":"lt","ser_code":"sc",)"
            R"("version":"1.0","build":42,"product":"p","os":"linux"}})");

  ErrorV1 v1 = full.ToV1();
  // The legacy dialect writes "reason" for the message and camelCase link keys such as kbLink,
  // lineTag and serCode.
  EXPECT_EQ(v1.MarshalJSON(),
            R"({"domain":"D","code":"C","reason":"m","context":{"alpha":{"b":2,"a":[1,2]},)"
            R"("zeta":1},"debug":{"stack":[]},"kbLink":{"lineTag":"lt","serCode":"sc",)"
            R"("version":"1.0","build":42,"product":"p","os":"linux"}})");
  EXPECT_EQ(ErrorV1({"D", "C", "", {}, {}, {}}).MarshalJSON(), R"({"domain":"D","code":"C"})");

  // Going back through ErrorV1::Interface rebuilds a record equal to the original.
  ErrorPtr back = Get(ErrorV1::Interface(std::make_shared<ErrorV1>(v1)));
  EXPECT_EQ(*back, full);
}

TEST(Errorm, DecodesBothDialects) {
  struct Case {
    const char* body;
    std::string message;
  };
  // Message wins over reason. A reason equal to the code is dropped and rebuilt from the context
  // strings effect_str and cause_str. Case 5 keeps "" because the empty reason differs from "C".
  // Case 6 matches because both are empty. Case 7 skips the non-string effect_str and gives "[c]".
  const std::vector<Case> cases = {
      {R"({"domain":"D","code":"C","reason":"failed"})", "failed"},
      {R"({"domain":"D","code":"C","message":"m","reason":"r"})", "m"},
      {R"({"domain":"D","code":"C","reason":"C"})", ""},
      {R"({"domain":"D","code":"C","reason":"C","context":{"effect_str":"cannot back up",)"
       R"("cause_str":"disk full"}})",
       "[cannot back up]: [disk full]"},
      {R"({"domain":"D","code":"C","context":{"cause_str":"disk full"}})", ""},
      {R"({"domain":"D","code":"","context":{"cause_str":"disk full"}})", "[disk full]"},
      {R"({"domain":"D","code":"C","reason":"C","context":{"effect_str":7,"cause_str":"c"}})",
       "[c]"},
  };
  for (const auto& c : cases) {
    Error e;
    ASSERT_OK(e.UnmarshalJSON(c.body)) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
    EXPECT_EQ(e.domain, Domain("D"));
  }
}

TEST(Errorm, DecodesLinksAndKeepsRecordOnError) {
  Error e;
  // The unknown key "extra" is ignored, and the legacy kbLink is converted to the current link.
  ASSERT_OK(e.UnmarshalJSON(R"({"domain":"D","code":"C","kbLink":{"lineTag":"l","serCode":"s",)"
                            R"("version":"v","build":7,"product":"p","os":"o"},"extra":1})"));
  ASSERT_TRUE(e.kb_link);
  EXPECT_EQ(*e.kb_link, (KBLinkInfo{"l", "s", "v", 7, "p", "o"}));

  // When both link keys are present, the current kb_link is chosen over kbLink.
  ASSERT_OK(e.UnmarshalJSON(R"({"domain":"D","code":"C","kbLink":{"lineTag":"old"},)"
                            R"("kb_link":{"line_tag":"new"}})"));
  EXPECT_EQ(e.kb_link->line_tag, "new");

  Error before = e;
  EXPECT_FALSE(e.UnmarshalJSON(R"({"domain":)").ok());
  EXPECT_FALSE(e.UnmarshalJSON(R"({"domain":5})").ok());
  // A truncated body and a mistyped domain both fail and leave the record exactly as before.
  EXPECT_EQ(e, before);

  // Round trip of the current dialect.
  Error full{
      "D", "C", "m", {{"k", R"("v")"}}, {{"stack", "[]"}}, KBLinkInfo{"a", "b", "c", 1, "d", "e"}};
  Error again;
  ASSERT_OK(again.UnmarshalJSON(full.MarshalJSON()));
  EXPECT_EQ(again, full);
}

TEST(Errorm, HostileBodiesGiveErrorsAndLeaveTheRecord) {
  // 80000 nested arrays, far past the nesting limit of 512.
  const std::string deep = std::string(80000, '[') + std::string(80000, ']');  // 160 KB
  // The message alone is kMaxBytes long, so the whole body is over the size limit.
  const std::string big = R"({"domain":"D","code":"C","message":")" +
                          std::string(json_converter::kMaxBytes, 'm') + R"("})";
  struct Case {
    std::string body, error;
  };
  const Case cases[] = {
      {deep, "JSON text nests deeper than 512 levels"},
      {R"({"domain":"D","code":"C","debug":{"x":)" + deep + "}}",
       "JSON text nests deeper than 512 levels"},
      {R"({"domain":"D","code":"C","context":{"x":)" + deep + "}}",
       "JSON text nests deeper than 512 levels"},
      {big,
       "JSON text of " + std::to_string(big.size()) + " bytes exceeds the limit of 1048576 bytes"},
  };
  Error e{"D0", "C0", "kept", {}, {}, std::nullopt};
  const Error before = e;
  for (const auto& c : cases) {
    EXPECT_EQ(e.UnmarshalJSON(c.body).text(), c.error) << c.body.substr(0, 60);
    EXPECT_EQ(e, before);
  }
  // A link build that is not a 64-bit integer is refused, never converted.
  for (const char* build : {"1e300", "-1e300", "9223372036854775808", "1.5", "\"7\""}) {
    const std::string body =
        std::string(R"({"domain":"D","code":"C","kb_link":{"build":)") + build + "}}";
    // Overflowing numbers, fractions and quoted numbers are all refused with an error that names
    // the path kb_link.build.
    EXPECT_THAT(e.UnmarshalJSON(body), tmtest::ErrorHasText("kb_link.build: expected ")) << build;
    EXPECT_EQ(e, before) << build;
  }
  // A debug that is not an object fails with the key and the JSON type found, after the valid
  // context was read.
  EXPECT_EQ(e.UnmarshalJSON(R"({"domain":"D","context":{"k":1},"debug":[]})").text(),
            "debug: expected an object, got array");
  // No error means success here: both extremes of int64 are accepted through either link key, and
  // these calls do change the record.
  ASSERT_FALSE(
      e.UnmarshalJSON(R"({"domain":"D","code":"C","kbLink":{"build":-9223372036854775808}})"));
  EXPECT_EQ(e.kb_link->build, INT64_MIN);
  ASSERT_FALSE(
      e.UnmarshalJSON(R"({"domain":"D","code":"C","kb_link":{"build":9223372036854775807}})"));
  EXPECT_EQ(e.kb_link->build, INT64_MAX);

  // A stack whose line is not an integer reads as no stack.
  auto rec =
      std::make_shared<Error>(Error{"D", "C", "", {}, {{"stack", R"([{"line":1e300}])"}}, {}});
  // A debug stack that fails to decode still counts as found, but it yields no frames.
  auto [stack, found] = ExtractStack(MakeDomainError(rec, {}));
  EXPECT_TRUE(found);
  EXPECT_TRUE(stack.empty());
}

TEST(Errorm, ColumnValueAndScan) {
  Error e{"D", "C", "m", {}, {}, {}};
  Error before = e;
  // Integer columns are refused with the type name in the text, and the record is untouched.
  core::Error err = e.Scan(int64_t{5});
  EXPECT_EQ(err.text(), "unsupported type int64");
  EXPECT_EQ(e, before);
  EXPECT_OK(e.Scan(std::monostate{}));
  EXPECT_EQ(e, before);
  // Text and byte columns are both read as JSON.
  EXPECT_OK(e.Scan(std::string(R"({"domain":"X","code":"Y"})")));
  EXPECT_EQ(e.domain, Domain("X"));
  std::string raw = R"({"domain":"B","code":"Y"})";
  EXPECT_OK(e.Scan(std::vector<uint8_t>(raw.begin(), raw.end())));
  EXPECT_EQ(e.domain, Domain("B"));
  core::Error bad = e.Scan(std::string("{"));
  ASSERT_TRUE(bad);
  // A decode failure from Scan carries the stack of the Scan call.
  EXPECT_TRUE(ExtractStack(bad).second);  // carries the call stack

  // No record maps to a NULL column: a success holding nullopt.
  auto none = Value(nullptr);
  ASSERT_OK(none);
  EXPECT_FALSE(*none);
  auto val = Value(std::make_shared<Error>(before));
  // Value writes the current dialect, with the empty context, debug and link left out.
  EXPECT_EQ(**val, R"({"domain":"D","code":"C","message":"m"})");
}

// noinline keeps MakeStackError as a frame of its own, so the top frame of the stack names it.
__attribute__((noinline)) core::Error MakeStackError() { return errorx::Errorf("boom {}", 1); }

TEST(Errorm, StacksAndFormatting) {
  // A plain error formats as its text alone, and no error formats as an empty string.
  EXPECT_EQ(FormatWithStacks(kDiskFull), "disk full");
  EXPECT_EQ(FormatWithStacks(core::Error()), "");
  EXPECT_FALSE(ExtractStack(kDiskFull).second);

  core::Error se = MakeStackError();
  auto [stack, found] = ExtractStack(se);
  ASSERT_TRUE(found);
  ASSERT_FALSE(stack.empty());
  EXPECT_NE(stack[0].name.find("MakeStackError"), std::string::npos) << stack[0].name;
  EXPECT_NE(stack[0].file.find("errorm_test.cpp"), std::string::npos);

  std::string text = FormatWithStacks(core::Wrap(se, "failed to go"));
  // The first line is the whole chain's text; the inner error's text follows, then its frames as
  // name and file:line.
  EXPECT_EQ(text.substr(0, text.find('\n')), "failed to go: boom 1");
  EXPECT_NE(text.find("\nboom 1\n"), std::string::npos);
  EXPECT_NE(text.find("MakeStackError"), std::string::npos);
  EXPECT_NE(text.find("errorm_test.cpp:"), std::string::npos);

  // A record's own stack is written where WithStack was called.
  Error rec{"D", "C", "", {}, {}, {}};
  // With skip 0 the first frame is WithStack's caller, this test body.
  rec.WithStack(0);
  auto frames = nlohmann::json::parse(rec.debug.at("stack"));
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0]["name"].get<std::string>().find("StacksAndFormatting"), std::string::npos);
  // ExtractStack reads the frames back from debug "stack", with the same count as written.
  auto [rstack, rfound] = ExtractStack(Error::Interface(std::make_shared<Error>(rec)));
  EXPECT_TRUE(rfound);
  EXPECT_EQ(rstack.size(), frames.size());

  // Domain error without a debug stack: found, empty.
  auto [empty, efound] = ExtractStack(Domain("D").Wrap("C", kDiskFull));
  EXPECT_TRUE(efound);
  EXPECT_TRUE(empty.empty());
}

TEST(Errorm, LogFields) {
  auto f = LogField("task-error", Error{"D", "C", "", {}, {}, {}});
  auto& obj = std::get<logcore::Object>(f.value);
  // With an empty message, only domain and code are written, in that order.
  ASSERT_EQ(obj.size(), 2u);
  EXPECT_EQ(obj[0].key, "domain");
  EXPECT_EQ(obj[1].key, "code");
  auto f1 = LogField("e", ErrorV1{"D", "C", "r", {}, {}, {}});
  // The legacy field puts "reason" third instead of "message".
  EXPECT_EQ(std::get<logcore::Object>(f1.value)[2].key, "reason");
}

}  // namespace
}  // namespace errorm
