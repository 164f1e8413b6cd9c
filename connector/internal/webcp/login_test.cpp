#include "connector/internal/webcp/login.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/error_matchers.h"

namespace webcp {
namespace {

// The body is written by hand around the password; it must be what the JSON library would
// write for the same fields in the same order, byte for byte.
TEST(EncodeLoginRequest, IsTheLibrarysTextInItsKeyOrder) {
  struct Case {
    std::string name;
    std::string password;
    std::string domain, project;
  };
  const Case cases[] = {
      {"name and password", "s3cret", "", ""},
      {"every field, a password to escape", "q\"uote\\back\tslash\x01", "dom", "prj"},
      {"project without domain, unicode", "p\xc3\xa4ss", "", "prj"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    kpx_client::KPXLoginRequest req{"admin", core::Secret(tc.password), tc.domain, tc.project};
    auto body = encodeLoginRequest(req);
    ASSERT_OK(body);
    nlohmann::ordered_json want;
    want["username"] = "admin";
    want["password"] = tc.password;
    if (!tc.domain.empty()) want["domain"] = tc.domain;
    if (!tc.project.empty()) want["project"] = tc.project;
    EXPECT_EQ(body->Reveal(), want.dump());
  }
  for (const kpx_client::KPXLoginRequest& bad :
       {kpx_client::KPXLoginRequest{"admin", core::Secret("p\xff"), "", ""},
        kpx_client::KPXLoginRequest{"adm\xff", core::Secret("ok"), "", ""}}) {
    EXPECT_THAT(encodeLoginRequest(bad),
                tmtest::ErrorHasText("failed to marshal login request: invalid text"));
  }
}

}  // namespace
}  // namespace webcp
