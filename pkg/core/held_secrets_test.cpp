#include "pkg/core/held_secrets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// A token-like value of `n` characters that no filler of these tests contains, different for
// each `seed`.
std::string TokenLike(char seed, size_t n) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(1, seed);
  for (size_t i = 1; i < n; ++i)
    out += kAlphabet[(i * 7 + static_cast<size_t>(seed)) % kAlphabet.size()];
  return out;
}

// An echo that begins past the bound is read only in part and never matched: nothing of it may
// be kept, however much the masks before it shortened the text. The cut is at the original
// text's offset `limit`; an echo that straddles it is kept whole as the mask.
TEST(HeldSecretsTest, NothingBeyondTheBoundSlidesIntoThePrefix) {
  constexpr size_t kLimit = 16 << 10;
  // A long token echoed at the start, and again 500 bytes past the bound.
  const Secret token(TokenLike('T', 1000));
  const std::string twice = token.Reveal() + std::string(kLimit + 500 - 1000, '.') +
                            token.Reveal() + std::string(2000, '.');
  EXPECT_EQ(MaskedPrefix(twice, kLimit), "***" + std::string(kLimit - 1000, '.'));

  // A password of the shortest length masked early, then a token at places around the bound;
  // the longest value held, so that one past the bound is read only in part.
  constexpr size_t kLong = 2000;
  const Secret password("pw-8char");
  const Secret other(TokenLike('U', kLong));
  constexpr auto kLongD = static_cast<ptrdiff_t>(kLong);
  for (const ptrdiff_t d :
       {-kLongD - 1, -kLongD, -kLongD + 1, ptrdiff_t{-20}, ptrdiff_t{-1}, ptrdiff_t{0},
        ptrdiff_t{1}, ptrdiff_t{2}, ptrdiff_t{5}, kLongD - 1, kLongD}) {
    const size_t at = static_cast<size_t>(static_cast<ptrdiff_t>(kLimit) + d);
    const std::string text = "xx" + password.Reveal() + std::string(at - 10, '.') + other.Reveal() +
                             std::string(100, '.');
    std::string want = "xx***" + std::string(std::min(at, kLimit) - 10, '.');
    if (at < kLimit)
      want += "***" + std::string(at + kLong < kLimit ? kLimit - at - kLong : 0, '.');
    const std::string got = MaskedPrefix(text, kLimit);
    EXPECT_EQ(got.find_first_not_of(".x*"), std::string::npos) << d;
    EXPECT_EQ(got, want) << d;
  }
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

// Drops `s` as expired and forgets every value that has expired: a value forgotten now.
void ForgetNow(Secret& s) {
  MaskDroppedUntil(s, std::chrono::system_clock::now() - std::chrono::seconds(1));
  s = Secret();
  ForgetExpiredSecrets();
}

// Values come and go one by one: each form of each value held is masked, whatever was added
// or forgotten around it, and a forgotten value is not masked any more, also where it lies
// inside or over one still held.
TEST(HeldSecretsTest, MaskedAfterAddsAndForgets) {
  Secret longer("prefix-of-another/value+1");  // "/" and "+" give it JSON and percent forms
  Secret shorter("prefix-of-another");         // a prefix of the one above
  Secret overlap("another/value+1-and-more");  // overlaps the first's end
  Secret pw("s\\ort\"pw");                     // short, with escaped characters
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const auto check = [](const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(MaskHeldSecrets(c.text), c.want) << c.name;
  };
  check({
      {"raw", "a prefix-of-another/value+1 b", "a *** b"},
      {"JSON, slash escaped", R"(a prefix-of-another\/value+1 b)", "a *** b"},
      {"percent-encoded", "a prefix-of-another%2Fvalue%2B1 b", "a *** b"},
      {"percent, lower-case", "a prefix-of-another%2fvalue%2b1 b", "a *** b"},
      {"the prefix alone", "a prefix-of-another b", "a *** b"},
      {"overlapping values", "a prefix-of-another/value+1-and-more b", "a *** b"},
      {"short, raw", "pw s\\ort\"pw.", "pw ***."},
      {"short, JSON-escaped", R"(pw s\\ort\"pw.)", "pw ***."},
      {"short, percent-encoded", "pw s%5Cort%22pw.", "pw ***."},
      {"none", "prefix-of-anothe and another/value", "prefix-of-anothe and another/value"},
  });
  ForgetNow(longer);
  check({
      {"the longer forgotten, its prefix held", "a prefix-of-another/value+1 b", "a ***/value+1 b"},
      {"the longer forgotten, its JSON form", R"(a prefix-of-another\/value+1 b)",
       R"(a ***\/value+1 b)"},
      {"the overlapping one still held", "x another/value+1-and-more", "x ***"},
  });
  ForgetNow(shorter);
  ForgetNow(pw);
  check({
      {"all but one forgotten", "prefix-of-another/value+1-and-more", "prefix-of-***"},
      {"the short one forgotten", "pw s\\ort\"pw.", "pw s\\ort\"pw."},
  });
  // Added again after being forgotten: masked again.
  Secret again("prefix-of-another");
  EXPECT_EQ(MaskHeldSecrets("a prefix-of-another b"), "a *** b");
  ForgetNow(overlap);
  ForgetNow(again);
}

// Tokens of one issuer share a long head: each is masked where it is echoed, the head alone or
// a token of the same issuer that is not held is left as it is, and forgetting some keeps the
// others masked.
TEST(HeldSecretsTest, TokensOfOneIssuer) {
  const std::string head = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCIsImtpZCI6InNhbWUifQ.eyJpc3MiOiJ";
  std::vector<Secret> tokens;
  for (int i = 0; i < 300; ++i)
    tokens.emplace_back(head + TokenLike(static_cast<char>('0' + i % 64), 40 + i % 7) +
                        std::to_string(i));
  const std::string stranger = head + "nobody-holds-this-one-0123456789";
  std::string text = stranger;
  std::string want = stranger;
  for (size_t i = 0; i < tokens.size(); i += 37) {
    text += " [" + tokens[i].Reveal() + "]";
    want += " [***]";
  }
  EXPECT_EQ(MaskHeldSecrets(text), want);
  for (size_t i = 0; i < tokens.size(); i += 2) {
    MaskDroppedUntil(tokens[i], std::chrono::system_clock::now() - std::chrono::seconds(1));
    tokens[i] = Secret();
  }
  ForgetExpiredSecrets();
  for (size_t i = 1; i < tokens.size(); i += 2) {
    EXPECT_EQ(MaskHeldSecrets("<" + tokens[i].Reveal() + ">"), "<***>") << i;
  }
  for (Secret& t : tokens) {
    MaskDroppedUntil(t, std::chrono::system_clock::now() - std::chrono::seconds(1));
    t = Secret();
  }
  ForgetExpiredSecrets();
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

// Masks on some threads while others add and forget values: a value held throughout is masked
// every time, and each value that comes and goes is masked whole or left whole.
TEST(HeldSecretsTest, MasksWhileValuesComeAndGo) {
  const Secret kept("kept-throughout-the-churn-4242");
  const auto churned = [](int t) { return "churn-value-" + std::to_string(t) + "-0123456789"; };
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> maskers;
  for (int t = 0; t < 2; ++t) {
    maskers.emplace_back([&, t] {
      const std::string text = "a kept-throughout-the-churn-4242 b " + churned(t) + " c";
      const std::string held = "a *** b *** c";
      const std::string not_held = "a *** b " + churned(t) + " c";
      while (!stop.load()) {
        const std::string got = MaskHeldSecrets(text);
        if (got != held && got != not_held) ++wrong;
      }
    });
  }
  std::vector<std::thread> churners;
  for (int t = 0; t < 3; ++t) {
    churners.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Secret s(churned(t));
        Secret other(churned(t) + "-" + std::to_string(i));  // shares the first one's windows
        Secret copy = s;
        s = Secret();
        MaskDroppedUntil(other, std::chrono::system_clock::now() - std::chrono::seconds(1));
        other = Secret();
        ForgetNow(copy);
      }
    });
  }
  for (std::thread& c : churners) c.join();
  stop = true;
  for (std::thread& m : maskers) m.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(MaskHeldSecrets("a kept-throughout-the-churn-4242 b"), "a *** b");
  EXPECT_EQ(MaskHeldSecrets(churned(0)), churned(0));
}

// Masks on other threads while the index's table grows to hold thousands of values and shrinks
// again once they are forgotten: a value held throughout is masked every time, each value added
// is masked while it is held, and not once it is forgotten.
TEST(HeldSecretsTest, MaskedWhileTheTableGrowsAndShrinks) {
  const Secret kept("kept-across-the-resizes-7311");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> maskers;
  for (int t = 0; t < 2; ++t) {
    maskers.emplace_back([&] {
      while (!stop.load()) {
        if (MaskHeldSecrets("a kept-across-the-resizes-7311 b") != "a *** b") ++wrong;
      }
    });
  }
  const auto value = [](int round, size_t i) {
    return "resized-" + std::to_string(round) + "-" + std::to_string(i) + "-0123456789abc";
  };
  const size_t before = HeldTableSlots();
  size_t largest = before;
  for (int round = 0; round < 2; ++round) {
    std::vector<Secret> batch;
    for (size_t i = 0; i < 1000; ++i) {
      batch.emplace_back(value(round, i));
      largest = std::max(largest, HeldTableSlots());
    }
    for (size_t i = 0; i < batch.size(); i += 97) {
      EXPECT_EQ(MaskHeldSecrets("<" + value(round, i) + ">"), "<***>") << i;
    }
    for (const Secret& s : batch) {
      MaskDroppedUntil(s, std::chrono::system_clock::now() - std::chrono::seconds(1));
    }
    batch.clear();
    ForgetExpiredSecrets();
    EXPECT_EQ(MaskHeldSecrets(value(round, 5)), value(round, 5));
  }
  stop = true;
  for (std::thread& m : maskers) m.join();
  EXPECT_EQ(wrong.load(), 0);
  // Values that other tests dropped may fill the table already; otherwise it grew, and shrank
  // again once the values were forgotten.
  if (before <= 1024) {
    EXPECT_GE(largest, 16 * before);
    EXPECT_LT(HeldTableSlots(), largest);
  }
}

}  // namespace
}  // namespace core
