#include "pkg/korvane/domain_error/domain_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/jsonrec/text.h"
#include "testing/error_matchers.h"

namespace domain_error {
namespace {

TEST(DomainError, Text) {
  EXPECT_EQ((DomainError{"D", "C", "", {}, {}, {}}).Error(), "D.C");
  EXPECT_EQ((DomainError{"D", "C", "m", {}, {}, Debug{"d", {}}}).Error(), "D.C: m");
  EXPECT_EQ((DomainError{"D", "C", "", {}, {}, Debug{"m", {}}}).Error(), "D.C: m");
  EXPECT_EQ((DomainError{"D", "C", "", {}, {}, Debug{"", {}}}).Error(), "D.C");
  EXPECT_EQ(AsError(DomainError{"D", "C", "x", {}, {}, {}}).text(), "D.C: x");
  EXPECT_EQ(Domain("").Validate().text(), "domain can't be empty");
  EXPECT_OK(Domain("D").Validate());
}

TEST(DomainError, JsonKeysAndDecoding) {
  nlohmann::ordered_json j = jsonrec::Encode(DomainError{"D", "C", "", {}, {}, Debug{"", {}}});
  EXPECT_EQ(j.dump(), R"({"domain":"D","code":"C","debug":{"msg":""}})");
  nlohmann::ordered_json full =
      jsonrec::Encode(DomainError{"D", "C", "m", R"({"a":1})", R"("kb")", Debug{"d", R"([1])"}});
  EXPECT_EQ(full.dump(),
            R"({"domain":"D","code":"C","message":"m","context":{"a":1},"kb_link":"kb",)"
            R"("debug":{"msg":"d","origin":[1]}})");

  auto rec = jsonrec::DecodeText<DomainError>(full.dump());
  ASSERT_OK(rec);
  EXPECT_EQ(*rec, (DomainError{"D", "C", "m", R"({"a":1})", R"("kb")", Debug{"d", R"([1])"}}));
  EXPECT_THAT(jsonrec::DecodeText<DomainError>("not json"),
              tmtest::ErrorHasText("invalid JSON text at byte "));
  EXPECT_THAT(jsonrec::DecodeText<DomainError>(R"({"domain":"D","debug":{"msg":5}})"),
              tmtest::ErrorHasText("debug.msg: expected a string, got number"));

  // Null and missing members read as empty; a raw member that is no JSON is written as text.
  auto sparse = jsonrec::DecodeText<DomainError>(R"({"domain":null,"code":"C","context":null})");
  ASSERT_OK(sparse);
  EXPECT_EQ(*sparse, (DomainError{"", "C", "", {}, {}, {}}));
  EXPECT_EQ(jsonrec::Encode(DomainError{"D", "C", "", "not json", {}, {}}).dump(),
            R"({"domain":"D","code":"C","context":"not json"})");
}

}  // namespace
}  // namespace domain_error
