/*
 * Checks the service client's JSON records in both directions. Decoding an answer leaves absent
 * fields at their defaults. A failed decode names the JSON path of the wrong value and never
 * quotes a secret. Encoding writes fields in the record's key order and leaves out the ones that
 * are unset or, as in the IDP args, empty.
 */
#include "connector/service/client/records.h"

#include <gtest/gtest.h>

#include "pkg/clients/json_client/decode.h"
#include "pkg/jsonrec/record.h"
#include "testing/error_matchers.h"

namespace client {
namespace {

// The second item has no offering_item, so it decodes as an empty string. An explicit null error
// leaves the optional empty. An error object with an extra debug field still decodes and formats
// as "domain.code: message".
TEST(ServiceRecordsTest, AnswersDecodeWithDefaultsForWhatIsMissing) {
  UsagesUpdateResponse resp;
  ASSERT_OK(json_client::Decode(
      R"({"items":[{"tenant_id":"t1","offering_item":"storage","error":null},)"
      R"({"tenant_id":"t2","error":{"domain":"D","code":"C","message":"m","debug":{"msg":"x"}}}]})",
      &resp));
  ASSERT_EQ(resp.items.size(), 2u);
  EXPECT_FALSE(resp.items[0].error.has_value());
  EXPECT_EQ(resp.items[1].offering_item, "");
  ASSERT_TRUE(resp.items[1].error.has_value());
  EXPECT_EQ(resp.items[1].error->Error(), "D.C: m");

  ClusterRegistration reg;
  ASSERT_OK(json_client::Decode(
      R"({"id":"r","partner_id":"0a1b2c3d-0000-4000-8000-00000000000f","client_secret":"s"})",
      &reg));
  // partner_id is held as a UUID and prints back unchanged, while client_secret is held as a
  // secret whose value is read only through Reveal.
  EXPECT_EQ(reg.partner_id.String(), "0a1b2c3d-0000-4000-8000-00000000000f");
  EXPECT_EQ(reg.client_secret.Reveal(), "s");
}

TEST(ServiceRecordsTest, AWrongValueIsNamedByItsPath) {
  struct Case {
    const char* body;
    const char* error;
  };
  // In the first body the empty object at index 0 passes, so the error points at
  // items[1].error.code, where a number stands in place of a string.
  const Case cases[] = {
      {R"({"items":[{},{"error":{"code":7}}]})", "items[1].error.code: expected a string"},
      {R"({"items":{}})", "items: expected an array, got object"},
  };
  for (const Case& c : cases) {
    UsagesUpdateResponse resp;
    EXPECT_THAT(json_client::Decode(c.body, &resp), tmtest::ErrorHasText(c.error)) << c.body;
  }
  ClusterRegistration reg;
  // "p-1" is a JSON string but not a UUID, so the check is on form as well as on JSON type.
  EXPECT_THAT(json_client::Decode(R"({"partner_id":"p-1","client_secret":"hush"})", &reg),
              tmtest::ErrorHasText("partner_id: expected a UUID"));
  IDPClientCredentials creds;
  auto err = json_client::Decode(R"({"idp_client_secret":["hush"]})", &creds);
  EXPECT_THAT(err, tmtest::ErrorHasText("idp_client_secret: expected a string, got array"));
  // The refused value is a secret: the error names its path and type but must not quote it.
  EXPECT_EQ(err.text().find("hush"), std::string::npos);
}

TEST(ServiceRecordsTest, BodiesAreWrittenInTheirKeyOrder) {
  EXPECT_EQ(jsonrec::Encode(RegistrationSpec{"c", "kpx", {"sso"}, "https://p"}).dump(),
            R"({"cluster_name":"c","registration_type":"kpx","capabilities":["sso"],)"
            R"("admin_management_panel_url":"https://p"})");
  // The unset capabilities and cluster name are left out rather than written as null.
  EXPECT_EQ(jsonrec::Encode(ClusterSpec{{}, std::nullopt, "https://p"}).dump(),
            R"({"admin_management_panel_url":"https://p"})");
  // The empty formatted SSO URL is dropped from the body.
  EXPECT_EQ(jsonrec::Encode(UpdateClusterIDPArgs{"https://portal", ""}).dump(),
            R"({"self_service_portal_url":"https://portal"})");
  EXPECT_EQ(jsonrec::Encode(UsagesUpdateRequest{{{"t", "i", "ram", 3}}}).dump(),
            R"({"items":[{"tenant_id":"t","infra_id":"i","usage_type":"ram","usage_value":3}]})");
}

}  // namespace
}  // namespace client
