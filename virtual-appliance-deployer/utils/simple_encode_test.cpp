/*
 * Tests SimpleEncode and SimpleDecode: round trips over edge-case inputs with length and alphabet
 * checks, that repeated bytes do not show in the output, rejection of empty input, and that
 * damaged, truncated, extended, reordered and foreign-character texts all decode to the single
 * malformed error.
 */
#include "virtual-appliance-deployer/utils/simple_encode.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/error_matchers.h"

namespace utils {
namespace {

TEST(SimpleEncodeTest, DecodingGivesTheInputBack) {
  // All 256 byte values, so every byte, NUL and high bytes included, must survive the round trip.
  const std::string all_bytes = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
  }();
  for (const std::string& text :
       {std::string("p"), std::string("s3cr3t!"), std::string("it's & <x> \"q\" \\ $(id)\n"),
        std::string("p\xc3\xa4ss\xe2\x82\xac"), std::string(1, '\0'), all_bytes,
        std::string(1000, 'a')}) {
    SCOPED_TRACE(text.size());
    auto encoded = SimpleEncode(text);
    ASSERT_OK(encoded);
    // Every case is checked against the rule of 3 * (n + 1) characters; for "p" that is 6.
    EXPECT_EQ(encoded->Reveal().size(), 3 * (text.size() + 1));
    for (char c : encoded->Reveal()) {
      EXPECT_NE(kSimpleEncodeAlphabet.find(c), std::string_view::npos) << c;
    }
    auto again = SimpleEncode(text);
    ASSERT_OK(again);
    // No randomness: the same input always gives the same text, which a reader relying on the same
    // chain needs.
    EXPECT_EQ(again->Reveal(), encoded->Reveal()) << "not deterministic";
    auto decoded = SimpleDecode(encoded->Reveal());
    ASSERT_OK(decoded);
    EXPECT_EQ(decoded->Reveal(), text);
  }
}

TEST(SimpleEncodeTest, HidesRepeatsAndTheText) {
  auto encoded = SimpleEncode("aaaaaaaa");
  ASSERT_OK(encoded);
  const std::string& e = encoded->Reveal();
  // The same byte at different places gives different groups.
  EXPECT_NE(e.substr(3, 3), e.substr(6, 3));
  // The plain text must not leak through as a run of its own characters.
  EXPECT_EQ(e.find("aaa"), std::string::npos);
  auto other = SimpleEncode("aaaaaaab");
  ASSERT_OK(other);
  // Only the last byte differs, yet group 0 changes, because the header hashes the whole input.
  EXPECT_NE(other->Reveal().substr(0, 3), e.substr(0, 3)) << "the header covers every byte";
}

TEST(SimpleEncodeTest, EmptyInputFails) {
  auto encoded = SimpleEncode("");
  EXPECT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.error().text(), "encoded target can't be empty");
}

TEST(SimpleEncodeTest, DecodeRefusesDamagedText) {
  auto encoded = SimpleEncode("password");
  ASSERT_OK(encoded);
  const std::string good = encoded->Reveal();
  std::string flipped = good;
  // Exchanges 'K' and 'q', so the character always changes but stays a digit of the alphabet,
  // testing the check bits rather than Digit.
  flipped[10] = flipped[10] == 'K' ? 'q' : 'K';
  std::string swapped = good;
  // These assignments exchange groups 1 and 2 whole (characters 3–5 with 6–8), so only the order
  // is wrong.
  std::swap(swapped[3], swapped[6]);
  swapped[4] = good[7];
  swapped[5] = good[8];
  swapped[7] = good[4];
  swapped[8] = good[5];
  // Covers too short, a length not divisible by 3, a dropped last group, an extra group, a flipped
  // digit, swapped groups, and an apostrophe, which is outside the alphabet, in a text of valid
  // length 9.
  for (const std::string& bad : {std::string(), std::string("Kq7"), good.substr(0, good.size() - 1),
                                 good.substr(0, good.size() - 3), good + "Kq7", flipped, swapped,
                                 std::string("Kq7Zm'Xc-")}) {
    EXPECT_THAT(SimpleDecode(bad), tmtest::ErrorHasText("scrambled text is malformed")) << bad;
  }
}

}  // namespace
}  // namespace utils
