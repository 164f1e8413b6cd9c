#include "pkg/korvane/domain_error/domain_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/json_converter/json_converter.h"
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
  nlohmann::ordered_json j = DomainError{"D", "C", "", {}, {}, Debug{"", {}}};
  EXPECT_EQ(j.dump(), R"({"domain":"D","code":"C","debug":{"msg":""}})");
  nlohmann::ordered_json full =
      DomainError{"D", "C", "m", R"({"a":1})", R"("kb")", Debug{"d", R"([1])"}};
  EXPECT_EQ(full.dump(),
            R"({"domain":"D","code":"C","message":"m","context":{"a":1},"kb_link":"kb",)"
            R"("debug":{"msg":"d","origin":[1]}})");

  auto [rec, err] = json_converter::UnmarshalString<DomainError>(full.dump());
  ASSERT_OK(err);
  EXPECT_EQ(rec, (DomainError{"D", "C", "m", R"({"a":1})", R"("kb")", Debug{"d", R"([1])"}}));
  auto [bad, bad_err] = json_converter::UnmarshalString<DomainError>("not json");
  EXPECT_FALSE(bad_err.ok());
}

}  // namespace
}  // namespace domain_error
