/*
 * Tests for ParseInstallersDoc and for looking up the appliance archive in the document it
 * returns. Each FindAgent case starts from Appliance(), an agent that meets every criterion, and
 * changes one field with With(). It puts that agent alone in an "agents" array, serializes it,
 * parses it again and checks either a match or the exact not-found text. The parse tests check
 * which JSON shapes decode, the path-prefixed type errors and the byte cap.
 */
#include "virtual-appliance-deployer/deployment/download/installers_doc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/error_matchers.h"

namespace download {
namespace {

using nlohmann::json;

// The full text FindAgent gives when no agent meets the criteria. Every non-matching case compares
// against it whole, so a change to the criteria or to their wording shows up here.
constexpr char kNotFound[] =
    "KPXAppliance not found. Criteria: is_appliance=true, system=\"va_ulvo\", "
    "language=\"multi\", white_labeled=false, file=\"KPXAppliance.zip\"";

// The URL is the only parameter, so file-name cases pass whole URLs and every other field stays at
// its matching value.
json Appliance(std::string url = "https://dl.example/24.10.2/KPXAppliance.zip") {
  return {{"url", url},           {"system", "va_ulvo"},    {"language", "multi"},
          {"is_appliance", true}, {"white_labeled", false}, {"size", 1000}};
}

// Passing nullptr gives a JSON null and so removes the key. That tests an absent field rather than
// one set to null.
json With(json agent, const std::string& key, json value) {
  if (value.is_null()) {
    agent.erase(key);
  } else {
    agent[key] = std::move(value);
  }
  return agent;
}

// The cases show that real_language counts only when language is empty or absent, that system,
// language and the file name compare case-sensitively, and that the URL must end in the exact file
// name or be it. A query string after the name therefore fails.
TEST(KelpInstallersDoc, FindsTheFirstPlainApplianceArchive) {
  struct Case {
    const char* name;
    json agent;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"the appliance", Appliance(), true},
      {"empty language, real language multi",
       With(With(Appliance(), "language", ""), "real_language", "multi"), true},
      {"language absent, real language multi",
       With(With(Appliance(), "language", nullptr), "real_language", "multi"), true},
      {"language set wins over real language",
       With(With(Appliance(), "language", "en"), "real_language", "multi"), false},
      {"not an appliance", With(Appliance(), "is_appliance", false), false},
      {"is_appliance absent", With(Appliance(), "is_appliance", nullptr), false},
      {"other system", With(Appliance(), "system", "va_other"), false},
      {"system case differs", With(Appliance(), "system", "VA_ULVO"), false},
      {"language case differs", With(Appliance(), "language", "Multi"), false},
      {"white-labeled", With(Appliance(), "white_labeled", true), false},
      {"empty URL", With(Appliance(), "url", ""), false},
      {"query string after the file name", Appliance("https://dl.example/KPXAppliance.zip?sig=abc"),
       false},
      {"other file name", Appliance("https://dl.example/KPXAppliance.zip.sha256"), false},
      {"file name case differs", Appliance("https://dl.example/kpxappliance.zip"), false},
      {"a bare file name", Appliance("KPXAppliance.zip"), true},
  };
  // Each case gets a fresh one-agent document, so parsing must always succeed and only FindAgent's
  // result varies.
  for (const Case& c : cases) {
    auto doc = ParseInstallersDoc(json{{"agents", {c.agent}}}.dump());
    ASSERT_OK(doc) << c.name;
    auto found = doc->FindAgent("KPXAppliance");
    if (c.matches) {
      EXPECT_OK(found) << c.name;
    } else {
      EXPECT_EQ(found.error().text(), kNotFound) << c.name;
    }
  }
}

// The first agent is white-labeled and skipped, so the "a" URL wins over the later "b" URL, and
// size comes from that same agent. An ID other than exactly "KPXAppliance", including its
// lowercase spelling, gives the unknown-ID error rather than the not-found one.
TEST(KelpInstallersDoc, DocumentOrderDecidesAndOtherIdsAreUnknown) {
  auto doc = ParseInstallersDoc(
      json{{"agents",
            {With(Appliance(), "white_labeled", true), Appliance("https://a/KPXAppliance.zip"),
             Appliance("https://b/KPXAppliance.zip")}}}
          .dump());
  ASSERT_OK(doc);
  auto found = doc->FindAgent("KPXAppliance");
  ASSERT_OK(found);
  EXPECT_EQ(found->url, "https://a/KPXAppliance.zip");
  EXPECT_EQ(found->size, 1000);
  EXPECT_EQ(doc->FindAgent("KPXAgent").error().text(), "unknown component ID \"KPXAgent\"");
  EXPECT_EQ(doc->FindAgent("kpxappliance").error().text(), "unknown component ID \"kpxappliance\"");
}

// An empty error means the text must decode. Otherwise the result must fail with an error that
// ErrorHasText matches against that text.
TEST(ParseInstallersDoc, ShapesAndTypes) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {"unknown keys ignored",
       R"({"release":"24.10","agents":[{"url":"u","extra":{"a":[1,2]},"size":5}],"x":null})", ""},
      {"no agents", "{}", ""},
      {"null agents and a null agent", R"({"agents":null})", ""},
      {"null fields keep zero values", R"({"agents":[null,{"url":null,"size":null}]})", ""},
      {"not an object", "[]", "document: expected an object"},
      {"agents not an array", R"({"agents":{}})", "agents: expected an array"},
      {"agent not an object", R"({"agents":["x"]})", "agents[0]: expected an object"},
      {"size as a string", R"({"agents":[{},{"size":"1000"}]})",
       "agents[1].size: expected a 64-bit integer"},
      {"size with a fraction", R"({"agents":[{"size":1.5}]})",
       "agents[0].size: expected a 64-bit integer"},
      {"size past 64 bits", R"({"agents":[{"size":9223372036854775808}]})",
       "agents[0].size: expected a 64-bit integer"},
      {"bool as a string", R"({"agents":[{"is_appliance":"true"}]})",
       "agents[0].is_appliance: expected a boolean"},
      {"url as a number", R"({"agents":[{"url":1}]})", "agents[0].url: expected a string"},
      {"not JSON", "{", "JSON text ends early"},
      {"nested too deep", std::string(600, '[') + std::string(600, ']'), "nests deeper"},
  };
  for (const Case& c : cases) {
    auto doc = ParseInstallersDoc(c.text);
    if (c.error.empty()) {
      EXPECT_OK(doc) << c.name;
    } else {
      EXPECT_THAT(doc, tmtest::ErrorHasText(c.error)) << c.name;
    }
  }
}

// The padding alone is kMaxInstallersDocBytes, so the whole text is over the cap by the length of
// its wrapper. The document is otherwise valid JSON, so only its size can refuse it.
TEST(ParseInstallersDoc, RefusesADocumentOverTheCap) {
  std::string big = R"({"pad":")" + std::string(kMaxInstallersDocBytes, 'x') + R"("})";
  EXPECT_THAT(ParseInstallersDoc(big), tmtest::ErrorHasText("exceeds the limit"));
}

}  // namespace
}  // namespace download
