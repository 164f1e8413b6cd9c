/*
 * Checks that Wrap yields a domain error of the connector kind with the given code, whose message
 * is the wrapped error's full text and whose cause is still found through core::Is, and that no
 * error stays none.
 */
#include "connector/internal/zvcerr/zvcerr.h"

#include <gtest/gtest.h>

#include "pkg/model/errorm/interface.h"
#include "testing/error_matchers.h"

namespace zvcerr {
namespace {

TEST(ZarnVeltConnectorError, WrapGivesADomainErrorWithTheCode) {
  const ZarnVeltConnectorError kCode("QuotaInvalid");
  const core::Error cause = core::New("negative quota");

  core::Error err = ZarnVeltConnectorError::Wrap(kCode, core::Wrap(cause, "failed to check"));
  ASSERT_TRUE(err);
  const auto* domain_err = core::As<errorm::Interface>(err);
  ASSERT_NE(domain_err, nullptr);
  EXPECT_EQ(domain_err->Kind(), (errorm::Kind{"ZarnVeltConnector", "QuotaInvalid"}));
  EXPECT_EQ(errorm::Get(err)->message, "failed to check: negative quota");
  EXPECT_TRUE(core::Is(err, cause)) << "the wrapped error stays the cause";

  EXPECT_OK(ZarnVeltConnectorError::Wrap(kCode, core::Error())) << "none stays none";
}

}  // namespace
}  // namespace zvcerr
