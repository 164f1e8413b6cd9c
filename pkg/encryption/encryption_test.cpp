#include "pkg/encryption/encryption.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pkg/encryption/base64.h"
#include "testing/error_matchers.h"

namespace encryption {
namespace {

constexpr std::string_view kKeyText = "c2VjcmV0LWtleS10ZXh0LWZvci10ZXN0cy0wMDAwMDA=";

// Made independently with the OpenSSL command line: IV 00ff102030405060708090a0b0c0d0ef,
// key = SHA-256 of the 44 key-text bytes, AES-256-CTR, URL-safe Base64 of IV || ciphertext.
constexpr std::string_view kStored =
    "AP8QIDBAUGBwgJCgsMDQ73gkVNhN9esGS91jE12g9osteSBbFxUBjR_UBotvdk7PoJYADTFQHwswXcdNQgk=";
constexpr std::string_view kPlain = "p4ss?word>with~bytes\xc3\xa9 and more than one block";

TEST(EncryptionTest, DecryptsTextMadeByAnotherImplementation) {
  auto plain = DecryptPassword(kStored, kKeyText);
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, kPlain);
}

TEST(EncryptionTest, RoundTripUsesFreshIVEachTime) {
  for (std::string_view secret : {std::string_view(""), std::string_view("x"), kPlain}) {
    auto a = EncryptPassword(secret, kKeyText);
    auto b = EncryptPassword(secret, kKeyText);
    ASSERT_OK(a);
    ASSERT_OK(b);
    EXPECT_NE(*a, *b);
    // IV (16 bytes) plus one ciphertext byte per plain byte.
    EXPECT_EQ(DecodeBase64URL(*a)->size(), 16 + secret.size());
    EXPECT_EQ(*DecryptPassword(*a, kKeyText), secret);
    EXPECT_EQ(*DecryptPassword(*b, kKeyText), secret);
  }
  // The IV alone: 24 Base64 characters.
  EXPECT_EQ(EncryptPassword("", kKeyText)->size(), 24u);
}

// A thread keeps its derived key and cipher context between calls: every call starts the
// counter afresh from its own IV, whatever the calls before it left, and another key text
// replaces the key.
TEST(EncryptionTest, CallsInARowAndAcrossKeysAndThreadsGiveTheSameBytes) {
  constexpr std::string_view kOtherKey = "b3RoZXIta2V5LXRleHQtZm9yLXRlc3RzLTAwMDAwMDA=";
  auto check = [&] {
    for (int i = 0; i < 3; ++i) {
      // A partial last block is left behind by kPlain (45 bytes), and by "x".
      EXPECT_EQ(*DecryptPassword(kStored, kKeyText), kPlain);
      auto other = EncryptPassword("x", kOtherKey);
      ASSERT_OK(other);
      EXPECT_EQ(*DecryptPassword(*other, kOtherKey), "x");
      EXPECT_NE(*DecryptPassword(kStored, kOtherKey), kPlain);
    }
  };
  check();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(check);
  for (auto& t : threads) t.join();
}

TEST(EncryptionTest, WrongKeyGivesWrongBytesNotAnError) {
  auto plain = DecryptPassword(kStored, "another-key-text-of-the-same-length-0000000=");
  ASSERT_OK(plain);
  EXPECT_NE(*plain, kPlain);
}

TEST(EncryptionTest, DecryptFailures) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {EncodeBase64URL("abc"),
       "cryptoPassword too short. It decodes to 3 bytes but the minimum length is 16"},
      {"", "cryptoPassword too short. It decodes to 0 bytes but the minimum length is 16"},
      {"AAAA+AAA", "illegal base64 data at input byte 4"},
      {"AAAAAA", "illegal base64 data at input byte 4"},
      {"AA=A", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    auto r = DecryptPassword(c.input, kKeyText);
    ASSERT_THAT(r, tmtest::ErrorTextIs(c.want));
  }
}

TEST(Base64URLTest, EncodesWithURLAlphabetAndPadding) {
  EXPECT_EQ(EncodeBase64URL(""), "");
  EXPECT_EQ(EncodeBase64URL("f"), "Zg==");
  EXPECT_EQ(EncodeBase64URL("fo"), "Zm8=");
  EXPECT_EQ(EncodeBase64URL("foo"), "Zm9v");
  EXPECT_EQ(EncodeBase64URL("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(*DecodeBase64URL("-_-_"), "\xfb\xff\xbf");
  EXPECT_EQ(*DecodeBase64URL("Zm8="), "fo");
}

TEST(Base64Test, TheAlphabetsDifferInTheirLastTwoLetters) {
  EXPECT_EQ(EncodeBase64("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(EncodeBase64("abc"), "YWJj");
  EXPECT_EQ(*DecodeBase64("+/+/"), "\xfb\xff\xbf");
  EXPECT_EQ(*DecodeBase64("YWI="), "ab");
  struct Case {
    std::string input, want;
  };
  const Case refused[] = {
      {"-_-_", "illegal base64 data at input byte 0"},  // URL-safe letters
      {"YWI", "illegal base64 data at input byte 0"},   // padding missing
      {"YW=j", "illegal base64 data at input byte 3"},
  };
  for (const Case& c : refused) {
    auto r = DecodeBase64(c.input);
    ASSERT_THAT(r, tmtest::ErrorTextIs(c.want));
  }
  EXPECT_THAT(DecodeBase64URL("+/+/"), tmtest::ErrorHasText("illegal base64 data at input byte 0"));
}

}  // namespace
}  // namespace encryption
