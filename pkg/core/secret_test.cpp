#include "pkg/core/secret.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "pkg/core/held_secrets.h"

namespace core {
namespace {

TEST(Secret, NeverPrintsItsValue) {
  Secret s("hunter2-password");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[REDACTED]");
  EXPECT_EQ(fmt::format("token={}", s), "token=[REDACTED]");
  EXPECT_EQ(s.Reveal(), "hunter2-password");
}

TEST(Secret, CopyMoveAndCompare) {
  Secret a("abc");
  Secret b = a;
  EXPECT_TRUE(a == b);
  Secret c = std::move(a);
  EXPECT_EQ(c.Reveal(), "abc");
  EXPECT_TRUE(a.empty());  // NOLINT: a moved-from secret is wiped and empty
  EXPECT_FALSE(c == Secret("abd"));
  EXPECT_FALSE(c == Secret("ab"));
  b = Secret("other");
  EXPECT_EQ(b.Reveal(), "other");
}

// A value is masked in other texts while some Secret holds it, whichever copy, and after its
// last holder dropped it until it expires.
TEST(Secret, HeldValuesAreMaskedWhileHeldAndValid) {
  const std::string text = "peer said: tok-held-value-1 and short";
  std::optional<Secret> a;
  a.emplace("tok-held-value-1");
  Secret tiny("short");  // too short to mask in every text
  EXPECT_EQ(MaskHeldSecrets(text), "peer said: *** and short");
  Secret b = *a;
  a.reset();
  EXPECT_EQ(MaskHeldSecrets(text), "peer said: *** and short");  // the copy still holds it
  Secret c = std::move(b);
  b = Secret("tok-held-value-1-longer");
  EXPECT_EQ(MaskHeldSecrets("x tok-held-value-1-longer y"), "x *** y");  // the longest there
  MaskDroppedUntil(c, std::chrono::system_clock::now() + std::chrono::hours(1));
  c = Secret("other-value-2");
  // Dropped, the value may still be valid at its issuer: still masked.
  EXPECT_EQ(MaskHeldSecrets(text), "peer said: *** and short");

  Secret expired("tok-expired-value-3");
  MaskDroppedUntil(expired, std::chrono::system_clock::now() - std::chrono::seconds(1));
  expired = Secret();
  EXPECT_EQ(MaskHeldSecrets("a tok-expired-value-3"), "a ***");
  ForgetExpiredSecrets();
  EXPECT_EQ(MaskHeldSecrets("a tok-expired-value-3"), "a tok-expired-value-3");
  EXPECT_EQ(MaskHeldSecrets(text), "peer said: *** and short");
}

}  // namespace
}  // namespace core
