/*
 * Checks AppendQuoted and QuotedSize against the JSON library's own dump for valid texts. Every
 * invalid UTF-8 text the library throws on is also refused by the writer under both escapes, and
 * the output is left as it was.
 */
#include "pkg/json_converter/quote.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace json_converter {
namespace {

TEST(Quote, WritesWhatTheJSONLibraryWrites) {
  const std::string texts[] = {
      "",
      "plain",
      "q\"uote and back\\slash",
      std::string("\b\f\n\r\t\x01\x1f\x7f", 8),
      std::string("nul\0inside", 10),
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",  // two-, three- and four-byte forms
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    const std::string want = nlohmann::json(t).dump();
    // Starting from "x" shows that AppendQuoted appends to what is there rather than replacing it.
    std::string got = "x";
    ASSERT_TRUE(AppendQuoted(got, t));
    EXPECT_EQ(got, "x" + want);
    // QuotedSize must equal the dump's length, because SecretWithQuoted reserves exactly that
    // much.
    EXPECT_EQ(QuotedSize(t), want.size());
  }
}

TEST(Quote, RefusesWhatIsNotUTF8) {
  const std::string bad[] = {
      "\xff",
      "\xc3",  // a stray byte, a sequence cut short
      "\xc0\xaf",
      "\xe0\x80\xaf",      // overlong forms
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "ok\x80",
      "escaped \"\n<&> first, then \xe2\x82",  // cut back after it has written a part
  };
  for (const std::string& t : bad) {
    SCOPED_TRACE(testing::PrintToString(t));
    // The library throws on each of these texts, so refusing them keeps the writer in step with
    // it.
    EXPECT_THROW(nlohmann::json(t).dump(), nlohmann::json::type_error);
    for (Escape escape : {Escape::kJSON, Escape::kHTMLToo}) {
      std::string out = "kept";
      EXPECT_FALSE(AppendQuoted(out, t, escape));
      EXPECT_EQ(out, "kept");
    }
    EXPECT_EQ(QuotedSize(t), 0u);
  }
}

TEST(Quote, PutsTheQuotedSecretBetweenHeadAndTail) {
  auto s = SecretWithQuoted(R"({"password":)", "p\"w", "}");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Reveal(), R"({"password":"p\"w"})");
  // "\xff" is not UTF-8, so no Secret is built at all.
  EXPECT_FALSE(SecretWithQuoted("{", "\xff", "}"));
}

}  // namespace
}  // namespace json_converter
