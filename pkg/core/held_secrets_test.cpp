#include "pkg/core/held_secrets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace core {
namespace {

// A peer quotes a held value in the form its format carries it in: each is masked, and nothing
// of the value is left around the mask.
TEST(HeldSecretsTest, EveryFormAPeerCarriesIsMasked) {
  const Secret held("pa\"ss\\w\xC3\xB6rd/ x<y");  // pa"ss\wörd/ x<y
  struct Case {
    const char* name;
    std::string echoed;
  };
  const std::vector<Case> cases = {
      {"raw", "pa\"ss\\w\xC3\xB6rd/ x<y"},
      {"JSON, minimal", R"(pa\"ss\\w)"
                        "\xC3\xB6"
                        R"(rd/ x<y)"},
      {"JSON, non-ASCII escaped", R"(pa\"ss\\w\u00f6rd/ x<y)"},
      {"JSON, upper-case hex", R"(pa\"ss\\w\u00F6rd/ x<y)"},
      {"JSON, slash escaped", R"(pa\"ss\\w\u00f6rd\/ x<y)"},
      {"JSON, HTML escaped", R"(pa\"ss\\w)"
                             "\xC3\xB6"
                             R"(rd/ x\u003cy)"},
      {"percent-encoded", "pa%22ss%5Cw%C3%B6rd%2F%20x%3Cy"},
      {"percent-encoded, lower-case hex", "pa%22ss%5cw%c3%b6rd%2f%20x%3cy"},
      {"form-encoded", "pa%22ss%5Cw%C3%B6rd%2F+x%3Cy"},
  };
  for (const Case& c : cases) {
    const std::string text = R"({"error":"bad password )" + c.echoed + R"( given"})";
    EXPECT_EQ(MaskHeldSecrets(text), R"({"error":"bad password *** given"})") << c.name;
  }
}

// A bounded excerpt of an outside text is masked before it is cut: the head of a secret that
// straddles the cut is not left at its end.
TEST(HeldSecretsTest, APrefixIsMaskedBeforeTheCut) {
  const Secret held("straddling-secret-42");
  const std::string text = std::string(100, 'x') + held.Reveal() + " tail";
  for (size_t limit : {95, 100, 101, 110, 119, 120, 200}) {
    const std::string got = MaskedPrefix(text, limit);
    EXPECT_LE(got.size(), limit);
    EXPECT_EQ(got.find("straddl"), std::string::npos) << limit << ": " << got;
    EXPECT_EQ(got.find("-42"), std::string::npos) << limit << ": " << got;
  }
  EXPECT_EQ(MaskedPrefix(text, 200), std::string(100, 'x') + "*** tail");
  EXPECT_EQ(MaskedPrefix("short text", 5), "short");
}

// Overlapping occurrences are one mask; the texts a caller adds are masked with the held ones;
// a text holding none comes back unchanged.
TEST(HeldSecretsTest, OverlapsAndAddedTexts) {
  const Secret a("abcdefgh12");
  const Secret b("gh12345678");
  EXPECT_EQ(MaskHeldSecrets("<abcdefgh12345678>"), "<***>");
  const std::vector<std::string> also = {"pw1", "h12"};
  EXPECT_EQ(MaskHeldSecrets("pw1 and abcdefgh12", also), "*** and ***");
  EXPECT_EQ(MaskHeldSecrets("nothing here at all"), "nothing here at all");
}

// Dropped values are kept masked up to a bound: past it, those dropped first are forgotten.
TEST(HeldSecretsTest, DroppedValuesAreBounded) {
  const auto value = [](size_t i) { return "dropped-value-" + std::to_string(i); };
  // Some more than the bound: values that other tests dropped count too.
  const size_t n = kMaxDroppedMasked + 500;
  for (size_t i = 0; i < n; ++i) {
    Secret s(value(i));
  }
  const Secret next("held-after-the-drops");  // the set changes: the excess is forgotten
  EXPECT_EQ(MaskHeldSecrets(value(0)), value(0));
  EXPECT_EQ(MaskHeldSecrets(value(n - 1)), "***");
}

// Copies, moves and drops on some threads while others mask and new values arrive: each
// masking sees a consistent set.
TEST(HeldSecretsTest, ConcurrentHoldersAndReaders) {
  const Secret shared("shared-token-value-0");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Secret copy = shared;
        Secret moved = std::move(copy);
        Secret fresh("fresh-token-" + std::to_string(t) + "-" + std::to_string(i));
        moved = fresh;
      }
    });
  }
  std::atomic<int> unmasked{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (MaskHeldSecrets("said shared-token-value-0.") != "said ***.") ++unmasked;
      }
    });
  }
  for (int t = 0; t < 3; ++t) threads[static_cast<size_t>(t)].join();
  stop = true;
  for (size_t t = 3; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(MaskHeldSecrets("said shared-token-value-0."), "said ***.");
  EXPECT_EQ(unmasked.load(), 0);
}

}  // namespace
}  // namespace core
