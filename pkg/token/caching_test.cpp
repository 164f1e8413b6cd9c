/*
 * Tests of WithCaching with a counting issuer whose tokens are numbered t1, t2, and so on. The
 * issue count and the token each use saw show when the cache reuses, drops or refills. Use runs a
 * getter with the background context and a default logger, records the revealed token and answers
 * with a chosen error.
 */
#include "pkg/token/caching.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "pkg/token/expired.h"
#include "testing/error_matchers.h"

namespace token {
namespace {

// Issues "t1", "t2", ...; fails while `fail` is set.
struct CountingIssuer {
  // The token text is built from the incremented count, so the n-th issue yields "tn".
  std::atomic<int> issued{0};
  std::atomic<bool> fail{false};

  Getter getter() {
    return [this](const core::Context&, const logcore::Logger&, const Fn& fn) -> core::Error {
      // Fails before fn runs, so the caching getter's callback never stores a token.
      if (fail) return core::New("issue failed");
      return fn(core::Secret("t" + std::to_string(++issued)));
    };
  }
};

core::Error Use(const Getter& g, std::string* got, core::Error result = {}) {
  return g(core::Context::Background(), logcore::Logger(), [&](const core::Secret& tok) {
    *got = tok.Reveal();
    return result;
  });
}

TEST(WithCaching, ReusesTheTokenUntilItIsRefused) {
  CountingIssuer issuer;
  Getter g = WithCaching(issuer.getter());
  std::string got;
  ASSERT_OK(Use(g, &got));
  ASSERT_OK(Use(g, &got));
  EXPECT_EQ(got, "t1");
  EXPECT_EQ(issuer.issued, 1);

  core::Error cause = core::New("401");
  // The refusal clears t1, and the caller gets back the plain 401 cause, not the expired wrapper.
  core::Error err = Use(g, &got, HintExpired(cause));
  EXPECT_EQ(err, cause) << "the expired error's cause is returned";
  ASSERT_OK(Use(g, &got));
  EXPECT_EQ(got, "t2");
  EXPECT_EQ(issuer.issued, 2);
}

TEST(WithCaching, OtherResultsAndWrappedRefusalsKeepTheToken) {
  CountingIssuer issuer;
  Getter g = WithCaching(issuer.getter());
  std::string got;
  core::Error plain = core::New("request failed");
  EXPECT_EQ(Use(g, &got, plain), plain);
  // IsExpired looks only at the top error, so a refusal wrapped under "outer" is an ordinary
  // failure and t1 stays cached.
  core::Error wrapped = core::Wrap(HintExpired(core::New("401")), "outer");
  EXPECT_EQ(Use(g, &got, wrapped), wrapped);
  ASSERT_OK(Use(g, &got));
  EXPECT_EQ(got, "t1");
  EXPECT_EQ(issuer.issued, 1);
}

TEST(WithCaching, DropsOnlyTheTokenThatWasRefused) {
  CountingIssuer issuer;
  Getter g = WithCaching(issuer.getter());
  std::string first, second, third;
  // While the holder of t1 works, another user has t1 refused and a third gets t2; the late
  // refusal of t1 must not drop t2.
  core::Error err = g(core::Context::Background(), logcore::Logger(), [&](const core::Secret& tok) {
    first = tok.Reveal();
    // Runs while the outer holder still works. It receives the cached t1 and refuses it, so the
    // cache, which still holds t1, is cleared. The returned cause is empty, so the call reports
    // success.
    EXPECT_OK(Use(g, &second, HintExpired({})));
    EXPECT_OK(Use(g, &third));
    // This late refusal of t1 comes after t2 was cached. The cache no longer holds t1, so t2
    // stays, and the empty cause makes err a success.
    return HintExpired({});
  });
  EXPECT_OK(err);
  EXPECT_EQ(first, "t1");
  EXPECT_EQ(second, "t1");
  EXPECT_EQ(third, "t2");
  std::string now;
  ASSERT_OK(Use(g, &now));
  EXPECT_EQ(now, "t2");
  EXPECT_EQ(issuer.issued, 2);
}

TEST(WithCaching, AFailedIssueCachesNothing) {
  CountingIssuer issuer;
  Getter g = WithCaching(issuer.getter());
  issuer.fail = true;
  std::string got;
  bool called = false;
  core::Error err = g(core::Context::Background(), logcore::Logger(), [&](const core::Secret&) {
    called = true;
    return core::Error();
  });
  EXPECT_EQ(err.text(), "issue failed");
  EXPECT_FALSE(called);
  issuer.fail = false;
  ASSERT_OK(Use(g, &got));
  EXPECT_EQ(got, "t1");
}

TEST(WithCaching, GettersDoNotShareACache) {
  CountingIssuer issuer;
  Getter a = WithCaching(issuer.getter());
  Getter b = WithCaching(issuer.getter());
  std::string got_a, got_b;
  ASSERT_OK(Use(a, &got_a));
  ASSERT_OK(Use(b, &got_b));
  // Each wrapper fills its own cache from the same issuer, so the second use triggers a second
  // issue: t1 and t2.
  EXPECT_NE(got_a, got_b);
}

}  // namespace
}  // namespace token
