#include "pkg/kpx/kpx_client/login_body.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/error_matchers.h"

namespace kpx_client {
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
    KPXLoginRequest req{"admin", core::Secret(tc.password), std::nullopt, std::nullopt};
    if (!tc.domain.empty()) req.domain = tc.domain;
    if (!tc.project.empty()) req.project = tc.project;
    auto body = EncodeLoginRequest(req);
    ASSERT_OK(body);
    nlohmann::ordered_json want;
    want["username"] = "admin";
    want["password"] = tc.password;
    if (!tc.domain.empty()) want["domain"] = tc.domain;
    if (!tc.project.empty()) want["project"] = tc.project;
    EXPECT_EQ(body->Reveal(), want.dump());
  }
  // A domain given as empty text is a given domain: only an absent one is left out.
  auto empty_domain =
      EncodeLoginRequest(KPXLoginRequest{"admin", core::Secret("pw"), "", std::nullopt});
  ASSERT_OK(empty_domain);
  EXPECT_EQ(empty_domain->Reveal(), R"({"username":"admin","password":"pw","domain":""})");

  for (const KPXLoginRequest& bad :
       {KPXLoginRequest{"admin", core::Secret("p\xff"), "", ""},
        KPXLoginRequest{"adm\xff", core::Secret("ok"), "", ""},
        KPXLoginRequest{"admin", core::Secret("ok"), "d\xff", std::nullopt}}) {
    EXPECT_THAT(EncodeLoginRequest(bad), tmtest::ErrorIs(kLoginBodyInvalid));
    EXPECT_THAT(EncodeLoginRequest(bad),
                tmtest::ErrorHasText("failed to marshal login request: invalid text"));
  }
}

}  // namespace
}  // namespace kpx_client
