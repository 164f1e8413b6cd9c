/*
 * Tests the IdP name generator. With an injected random source, its bytes come out as lowercase
 * hex after a fixed prefix. The default source gives names of the same shape that differ between
 * calls. A failing source yields an error that is also logged as a warning.
 */
#include "connector/internal/idp-manager/idp_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace idpmanager {
namespace {

TEST(GenerateIdpNameTest, TwentyLowerCaseHexDigitsFromTheRandomSource) {
  const core::Context ctx = core::Context::Background();
  auto fixed = generateIdpName(ctx, [](unsigned char* out, size_t n) {
    // Byte i is 0xa0 + i, so the ten bytes a 20-digit name needs are a0, a1 … a9, which is exactly
    // the expected suffix.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(0xa0 + i);
    return true;
  });
  ASSERT_OK(fixed);
  EXPECT_EQ(*fixed, "korvane-idp-a0a1a2a3a4a5a6a7a8a9");

  auto a = generateIdpName(ctx);
  auto b = generateIdpName(ctx);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("korvane-idp-[0-9a-f]{20}"));
  // Twenty hex digits carry 80 random bits, so two draws from the real source are expected to
  // differ.
  EXPECT_NE(*a, *b);
}

TEST(GenerateIdpNameTest, AFailingSourceIsLoggedAndReturned) {
  tmtest::LogCapture logs;
  auto ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  auto got = generateIdpName(ctx, [](unsigned char*, size_t) { return false; });
  EXPECT_THAT(got, tmtest::ErrorHasText("failed to read random bytes"));
  auto warning = logs.Find("Failed to generate random IDP name");
  ASSERT_TRUE(warning.has_value());
  // The failure is reported both ways: returned to the caller and logged at warning level, with
  // the cause in the log's "error" field.
  EXPECT_EQ(warning->level, logcore::Level::kWarn);
  EXPECT_NE(logs.Text().find("\"error\":\"failed to read random bytes\""), std::string::npos)
      << logs.Text();
}

}  // namespace
}  // namespace idpmanager
