// Value conversions of the column types: JSON text columns, secrets and timestamps.
#include <gtest/gtest.h>

#include <chrono>

#include "connector/internal/database/json_columns.h"
#include "connector/internal/database/options.h"
#include "connector/internal/database/pgtime.h"
#include "connector/internal/database/secrets.h"
#include "testing/error_matchers.h"
#include "testing/reveal.h"

namespace database {
namespace {

// An empty list is written as the empty text rather than "[]". Reading treats SQL NULL, the empty
// text and "null" alike as the empty list, while a text that is not a list of strings fails to
// scan.
TEST(StringsJSONTest, EmptyListIsTheEmptyText) {
  EXPECT_EQ(StringsJSON{}.ToParam()->value, "");
  StringsJSON two{{"a", "b"}};
  EXPECT_EQ(two.ToParam()->value, R"(["a","b"])");
  StringsJSON invalid{{"\xff"}};
  auto bad = invalid.ToParam();
  ASSERT_THAT(bad, tmtest::ErrorTextIs(::testing::StartsWith("StringsJSON: failed to marshal: ")));

  // `stored` is the column as read, with nullopt standing for SQL NULL; `want` is checked only
  // when the scan succeeds.
  struct Case {
    std::optional<std::string_view> stored;
    std::vector<std::string> want;
    bool fails = false;
  };
  const Case cases[] = {
      {std::nullopt, {}},  {"", {}},          {"null", {}},
      {R"(["x"])", {"x"}}, {"[1]", {}, true}, {"{", {}, true},
  };
  for (const auto& c : cases) {
    // Starting from {"old"} shows that a successful scan replaces the values instead of adding to
    // them, so even NULL leaves an empty list.
    StringsJSON s{{"old"}};
    core::Error err = s.Scan(c.stored);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.stored.value_or("NULL");
    if (!c.fails) {
      EXPECT_EQ(s.values, c.want);
    }
  }
}

// An empty map is written as the empty text too. Entries come out with their keys in order ("a"
// before "b", although "b" was set first), and each entry carries both ids, an empty one as "".
TEST(PartnerGroupsJSONTest, WritesSortedKeysAndReadsBack) {
  PartnerGroupsJSON g;
  EXPECT_EQ(g.ToParam()->value, "");
  g.groups["b"] = {"ab", ""};
  g.groups["a"] = {"aa", "ra"};
  auto text = g.ToParam();
  ASSERT_OK(text);
  EXPECT_EQ(*text->value, R"({"a":{"admin_group_id":"aa","reader_group_id":"ra"},)"
                          R"("b":{"admin_group_id":"ab","reader_group_id":""}})");
  PartnerGroupsJSON back;
  // Scan returns a core::Error that is false on success, so this checks that the written text
  // reads back. The NULL scan below also clears the groups.
  ASSERT_FALSE(back.Scan(*text->value));
  EXPECT_EQ(back, g);
  EXPECT_FALSE(back.Scan(std::nullopt));
  EXPECT_TRUE(back.groups.empty());
}

// A stored text that is not what the writer makes fails by its key and leaves the value as it
// was; nothing of it is taken as an empty entry.
TEST(PartnerGroupsJSONTest, ScanRefusesWhatTheWriterNeverMakes) {
  // The first three texts are read: an empty object, an unknown member and "null". From "[1]" on,
  // the error names the key path and the JSON type that was found.
  const struct {
    std::string_view stored;
    std::string want;  // "" when the text is read
  } cases[] = {
      {R"({"p":{}})", ""},
      {R"({"p":{"admin_group_id":"a","other":1}})", ""},
      {"null", ""},
      {"[1]", "PartnerGroupsJSON: stored text is not a JSON object"},
      {R"({"p":"a"})", "p: expected an object, got string"},
      {R"({"p":null})", "p: expected an object, got null"},
      {R"({"p":{"admin_group_id":null}})", "p.admin_group_id: expected a string, got null"},
      {R"({"p":{"reader_group_id":7}})", "p.reader_group_id: expected a string, got number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    PartnerGroupsJSON g;
    // The map is seeded so that any partial change made by a failing scan would show against the
    // copy `before`.
    g.groups["old"] = {"x", "y"};
    const PartnerGroupsJSON before = g;
    core::Error err = g.Scan(c.stored);
    EXPECT_EQ(err.text(), c.want);
    if (err) {
      EXPECT_EQ(g, before);
    }
  }
}

TEST(SecretColumnTest, WritesPrefixedCiphertextAndReadsEveryStoredForm) {
  const std::string key = kDefaultClientSecretKey;
  // An absent secret gives a parameter with no value, sent as SQL NULL.
  auto absent = EncryptSecretParam(kClientSecretColumn, std::nullopt, key);
  EXPECT_FALSE(absent->value.has_value());

  auto empty = EncryptSecretParam(kClientSecretColumn, core::Secret(), key);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->secret);  // masked in statement traces
  // The 31 bytes are the 7 of the "enc:v1:" prefix (as the cases below write it) and 24 for an
  // empty secret, which a later case calls the IV alone.
  EXPECT_EQ(empty->value->size(), 7u + 24u);
  EXPECT_EQ(tmtest::Revealed(DecryptSecretValue(kClientSecretColumn, *empty->value, key).value()),
            "");

  // Each column has its own prefix, so the OIDC column's value starts with "oidc:enc:v1:".
  auto oidc = EncryptSecretParam(kOIDCClientSecretColumn, core::Secret("s"), key);
  EXPECT_EQ(oidc->value->rfind("oidc:enc:v1:", 0), 0u);

  struct Case {
    std::optional<std::string_view> stored;
    std::optional<std::string> want;
    std::string error;
  };
  // A text without this column's prefix is read as the plain secret itself, even another column's
  // ciphertext. A prefixed text that does not decrypt reports the decryptor's own message, here
  // about a payload of 3 bytes.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"", std::nullopt, ""},
      {"abc", "abc", ""},
      {*oidc->value, *oidc->value, ""},  // the other column's prefix is not ours
      {"enc:v1:YWJj", std::nullopt,
       "failed to decrypt client secret: cryptoPassword too short. It decodes to 3 bytes but "
       "the minimum length is 16"},
  };
  for (const auto& c : cases) {
    auto got = DecryptSecretValue(kClientSecretColumn, c.stored, key);
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(tmtest::Revealed(*got), c.want);
    }
  }
}

// A ciphertext written with one key and read with the other is refused with kSecretKeyMismatch,
// instead of being returned as a garbled secret.
TEST(SecretColumnTest, AWrongKeyIsRefusedInsteadOfReadAsASecret) {
  const std::string key = kDefaultClientSecretKey;
  const std::string other = kDefaultOIDCClientSecretKey;
  struct Case {
    std::string plain;
    std::string read_key;
    bool refused;
  };
  const Case cases[] = {
      {"client-secret-0123456789-abcdefghij", key, false},
      {"p\xc3\xa4ss w\xc3\xb6rd \xe7\xa7\x98\xe5\xaf\x86", key, false},
      {"client-secret-0123456789-abcdefghij", other, true},
      {"p\xc3\xa4ss w\xc3\xb6rd \xe7\xa7\x98\xe5\xaf\x86", other, true},
      {"", other, false},  // the IV alone: nothing tells the keys apart
  };
  for (const auto& c : cases) {
    auto stored = EncryptSecretParam(kClientSecretColumn, core::Secret(c.plain), key);
    ASSERT_OK(stored);
    auto got = DecryptSecretValue(kClientSecretColumn, *stored->value, c.read_key);
    if (c.refused) {
      ASSERT_THAT(got, tmtest::ErrorIs(kSecretKeyMismatch)) << c.plain;
      EXPECT_EQ(got.error().text(),
                "failed to decrypt client secret: stored secret cannot be decrypted with the "
                "configured key");
    } else {
      ASSERT_OK(got);
      // value_or("<absent>") makes an absent result fail visibly instead of matching an empty
      // plain text.
      EXPECT_EQ(tmtest::Revealed(*got).value_or("<absent>"), c.plain);
    }
  }

  // A secret that is not printable text is refused when written, since it could not be read.
  for (const std::string& bad :
       {std::string("tab\tinside"), std::string("nul\0", 4), std::string("\xff\xfe")}) {
    // Written to the OIDC column, so the error names the oidc client secret.
    auto stored = EncryptSecretParam(kOIDCClientSecretColumn, core::Secret(bad), key);
    ASSERT_THAT(stored, tmtest::ErrorTextIs(
                            "failed to encrypt oidc client secret: secret is not printable text"));
  }
}

// `want` is 2026-01-02 03:04:05.12 UTC. An offset of +02:30 subtracts 2h30, so 05:34:05.12+02:30
// is the same instant. Without a fraction the result is 120000 µs earlier.
TEST(TimestampTest, ParsesServerOutputAndRoundTrips) {
  using namespace std::chrono;
  auto want =
      sys_days(year(2026) / 1 / 2) + hours(3) + minutes(4) + seconds(5) + microseconds(120000);
  EXPECT_EQ(ParseTimestamp("2026-01-02 03:04:05.12+00"), want);
  EXPECT_EQ(ParseTimestamp("2026-01-02 05:34:05.12+02:30"), want);
  EXPECT_EQ(ParseTimestamp("2026-01-02T03:04:05.120000Z"), want);
  EXPECT_EQ(ParseTimestamp(FormatTimestamp(want)), want);
  EXPECT_EQ(ParseTimestamp("2026-01-02 03:04:05+00"), want - microseconds(120000));
  // Refused: the empty text, February 30, a date with no time, a letter in the year and trailing
  // text.
  for (const char* bad : {"", "2026-02-30 00:00:00+00", "2026-01-02", "x026-01-02 03:04:05",
                          "2026-01-02 03:04:05+00 junk"}) {
    EXPECT_FALSE(ParseTimestamp(bad).has_value()) << bad;
  }
}

// The numbers of a timestamp read as std::from_chars reads an int: a leading '-' is taken, a
// '+', a space or a letter is not.
TEST(TimestampTest, ReadsItsNumbersAsAnIntIsRead) {
  using namespace std::chrono;
  const auto day = sys_days(year(2026) / 1 / 2);
  const auto at = day + hours(3) + minutes(4) + seconds(5);
  // "-3" hours gives the day minus 3h plus 4m5s. The offset "+-1" is read as minus one hour, so
  // the UTC instant is one hour later than `at`. A one-digit offset, a space before a number and a
  // negative day are refused.
  const struct {
    const char* text;
    std::optional<TimePoint> want;
  } cases[] = {
      {"2026-01-02 03:04:05+00", at},
      {"2026-01-02 -3:04:05+00", day - hours(3) + minutes(4) + seconds(5)},
      {"2026-01-02 03:-4:05+00", day + hours(3) - minutes(4) + seconds(5)},
      {"2026-01-02 03:04:05+-1", at + hours(1)},
      {"2026-01--2 03:04:05+00", std::nullopt},
      {"2026-01-02 +3:04:05+00", std::nullopt},
      {"2026-01-02  3:04:05+00", std::nullopt},
      {"2026-01-02 03:04:05+ 1", std::nullopt},
      {"2026-0a-02 03:04:05+00", std::nullopt},
      {"2026-01-02 03:04:-", std::nullopt},
      {"2026-01-02 03:04:05+0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTimestamp(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace database
