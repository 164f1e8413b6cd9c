/*
 * Checks that Cause reaches the refusal through wrappers, retry hints and both re-authentication
 * errors, with StatusOf giving its status or 0, while InnermostCause stops at a re-authentication
 * error. Also checks the refusal's text: the body cut at 512 bytes, trailing white space trimmed,
 * and the body kept in full.
 */
#include "connector/internal/openstack/sdi/status_error.h"

#include <gtest/gtest.h>

#include "pkg/repeatx/repeat.h"

namespace sdi {
namespace {

TEST(Cause, FindsTheRefusalThroughWrappersAndReauthenticationErrors) {
  const core::Error refusal = NewStatusError("GET", "http://k/v3/projects/p", 404, "gone");
  const core::Error other = core::New("connection refused");
  struct Case {
    const char* name;
    core::Error err;
    core::Error cause;
    int status;
  };
  const Case cases[] = {
      {"none", core::Error(), core::Error(), 0},
      {"refusal", refusal, refusal, 404},
      {"wrapped twice", core::Wrap(core::Wrap(refusal, "a"), "b"), refusal, 404},
      {"after re-authentication",
       core::Wrap(core::Make<AfterReauthenticationError>(core::Wrap(refusal, "x")), "y"), refusal,
       404},
      {"failed re-authentication",
       core::Make<ReauthenticationFailedError>(refusal, NewStatusError("POST", "u", 503, "")),
       refusal, 404},
      {"retry hint", repeatx::Temporary(refusal), refusal, 404},
      {"no status", core::Wrap(other, "a"), other, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cause(c.err), c.cause);
    EXPECT_EQ(httperr::StatusOf(Cause(c.err)), c.status);
  }
  // The runner's own classification stops at the re-authentication errors.
  const core::Error after = core::Make<AfterReauthenticationError>(refusal);
  EXPECT_EQ(InnermostCause(core::Wrap(after, "z")), after);
}

TEST(StatusError, TextNamesTheRequestAndTheStartOfTheBody) {
  EXPECT_EQ(NewStatusError("GET", "http://k/v3/x", 409, "conflict").text(),
            "request GET http://k/v3/x answered with status 409: conflict");
  // The text holds 512 body bytes plus "...", while body() still returns all 2000 bytes.
  const std::string long_body(2000, 'b');
  auto err = NewStatusError("GET", "u", 500, long_body);
  EXPECT_EQ(err.text().size(),
            std::string("request GET u answered with status 500: ").size() + 512 + 3);
  EXPECT_EQ(dynamic_cast<const httperr::StatusError*>(err.node())->body(), long_body);
}

// The identity service's refusal of a wrong password, as it answers it: its trailing newline
// stays in the kept body but not in the one-line text.
TEST(StatusError, TextLeavesOutTheTrailingNewlineOfTheAnswer) {
  const std::string answer =
      R"({"error":{"code":401,"message":"The request you have made requires authentication.",)"
      R"("title":"Unauthorized"}})"
      "\n";
  auto err = NewStatusError("POST", "http://k/v3/auth/tokens", 401, answer);
  // Only the final '\n' is dropped from the text; body() returns the answer with it.
  EXPECT_EQ(err.text(), "request POST http://k/v3/auth/tokens answered with status 401: " +
                            answer.substr(0, answer.size() - 1));
  EXPECT_EQ(dynamic_cast<const httperr::StatusError*>(err.node())->body(), answer);
}

}  // namespace
}  // namespace sdi
