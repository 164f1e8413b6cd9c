/*
 * Tests the records' JSON both ways. It checks the identity-provider write body and mapping rules
 * (empty fields left out, key order kept) and NewIDPRequest (copies the settings and adds the code
 * flow). It checks decoding of list, domain, login and error answers through DecodeAnswer, and
 * that answers of the wrong shape are refused. Rule() gives one mapping rule used on both the
 * encoding and the decoding side, so both forms are checked against the same value.
 */
#include "pkg/kpx/kpx_client/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/kpx/kpx_client/quiet_decode.h"
#include "pkg/kpx/kpx_client/storage_client.h"
#include "testing/error_matchers.h"

namespace kpx_client {
namespace {

using ojson = nlohmann::ordered_json;

// The three remotes cover each remote shape: no values and no regex, values with regex, and values
// without regex.
KPXIDPMappingRule Rule() {
  KPXIDPMappingLocal local;
  // "{0}" and "{1}" are kept as literal text; the records neither expand nor check them.
  local.user = KPXIDPUser{"ZarnVeltUser-{0}", "{1}", "auto", {"dom-1"}};
  local.group = KPXIDPGroup{"domain-admin", {"dom-1"}};
  return KPXIDPMappingRule{{local},
                           {{"sub", {}, false},
                            {"role_id", {"root", "partner_admin"}, true},
                            {"tenants", {"t1"}, false}}};
}

TEST(KPXRecordsTest, RequestsLeaveOutEmptyFieldsAndKeepTheirKeyOrder) {
  KPXIDPRequest full;
  full.params.name = "idp";
  full.params.issuer = "https://issuer";
  full.params.client_id = "cid";
  full.params.client_secret = core::Secret("csecret");
  full.params.metadata_url = "https://issuer/.well-known/openid-configuration";
  full.params.scope = "openid";
  full.params.mapping = {Rule()};
  full.response_type = "code";
  full.params.verify_ssl = true;
  full.params.request_timeout = 10;
  full.params.claims_transformation = "{sub: sub}";
  full.params.allow_token_api_access = true;

  // flags_off keeps every text of full but sets the flags, the timeout and the mapping to their
  // empty values, so those keys drop out of the encoded body.
  KPXIDPRequest flags_off = full;
  flags_off.params.verify_ssl = false;
  flags_off.params.allow_token_api_access = false;
  flags_off.params.request_timeout = 0;
  // An emptied mapping is left out here because send_empty_mapping stays false.
  flags_off.params.mapping.clear();

  struct Case {
    std::string name;
    ojson got;
    std::string want;
  };
  // Each case's value becomes ordered_json when the case is built, through to_json for the request
  // and the rule and through jsonrec::Encode for the local. dump() therefore shows the keys in
  // field-table order.
  const std::vector<Case> cases = {
      {"empty IdP request", KPXIDPRequest{}, "{}"},
      {"full IdP request", full,
       R"({"name":"idp","issuer":"https://issuer","client_id":"cid","client_secret":"csecret",)"
       R"("metadata_url":"https://issuer/.well-known/openid-configuration","scope":"openid",)"
       R"("mapping":[{"local":[{"user":{"name":"ZarnVeltUser-{0}","email":"{1}","type":"auto",)"
       R"("domain":{"id":"dom-1"}},"group":{"name":"domain-admin","domain":{"id":"dom-1"}}}],)"
       R"("remote":[{"type":"sub"},{"type":"role_id","any_one_of":["root","partner_admin"],)"
       R"("regex":true},{"type":"tenants","any_one_of":["t1"]}]}],"response_type":"code",)"
       R"("verify_ssl":true,"request_timeout":10,"claims_transformation":"{sub: sub}",)"
       R"("allow_token_api_access":true})"},
      {"false, 0 and an empty list cannot be sent", flags_off,
       R"({"name":"idp","issuer":"https://issuer","client_id":"cid","client_secret":"csecret",)"
       R"("metadata_url":"https://issuer/.well-known/openid-configuration","scope":"openid",)"
       R"("response_type":"code","claims_transformation":"{sub: sub}"})"},
      {"rule without locals or remotes", KPXIDPMappingRule{}, R"({"local":[],"remote":[]})"},
      {"local without user and group", jsonrec::Encode(KPXIDPMappingLocal{}), "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.dump(), c.want) << c.name;
  }
}

TEST(KPXRecordsTest, ParamsBecomeARequestForTheCodeFlow) {
  IDPParams p;
  p.client_id = "cid";
  p.client_secret = core::Secret("csecret");
  // With only the client fields set, the body holds those two keys plus response_type "code",
  // which NewIDPRequest always adds.
  EXPECT_EQ(ojson(NewIDPRequest(p)).dump(),
            R"({"client_id":"cid","client_secret":"csecret","response_type":"code"})");

  p.name = "n";
  p.issuer = "i";
  p.metadata_url = "m";
  p.scope = "s";
  p.mapping = {Rule()};
  p.verify_ssl = true;
  p.request_timeout = 7;
  p.claims_transformation = "c";
  p.allow_token_api_access = true;
  // Every field of the settings must come through NewIDPRequest unchanged.
  const KPXIDPRequest r = NewIDPRequest(p);
  EXPECT_EQ(r.params.name, "n");
  EXPECT_EQ(r.params.issuer, "i");
  EXPECT_EQ(r.params.client_id, "cid");
  EXPECT_EQ(r.params.client_secret.Reveal(), "csecret");
  EXPECT_EQ(r.params.metadata_url, "m");
  EXPECT_EQ(r.params.scope, "s");
  EXPECT_EQ(r.params.mapping, p.mapping);
  EXPECT_EQ(r.response_type, "code");
  EXPECT_TRUE(r.params.verify_ssl);
  EXPECT_EQ(r.params.request_timeout, 7);
  EXPECT_EQ(r.params.claims_transformation, "c");
  EXPECT_TRUE(r.params.allow_token_api_access);
}

TEST(KPXRecordsTest, AnswersDecodeIgnoringUnknownKeys) {
  KPXIDPListResponse list;
  // The answer carries keys the records lack ("client_secret", "unknown", "total") and a null
  // "regex"; decoding must pass over all of them.
  ASSERT_OK(DecodeAnswer(
      R"({"data":[{"id":"i1","name":"idp","domain_id":"d1","issuer":"https://issuer",
          "metadata_url":"m","client_id":"cid","response_type":"code","scope":"openid",
          "enabled":true,"request_timeout":10,"verify_ssl":false,"client_secret":"hidden",
          "unknown":{"deep":[1,2]},
          "mapping":[{"local":[{"user":{"name":"ZarnVeltUser-{0}","email":"{1}","type":"auto",
            "domain":{"id":"dom-1"}},"group":{"name":"domain-admin","domain":{"id":"dom-1"}}}],
            "remote":[{"type":"sub"},{"type":"role_id","any_one_of":["root","partner_admin"],
            "regex":true},{"type":"tenants","any_one_of":["t1"],"regex":null}]}]},
        {"id":"i2","mapping":null}], "total": 2})",
      &list));
  ASSERT_EQ(list.data.size(), 2u);
  const KPXIDPResponse& a = list.data[0];
  EXPECT_EQ(a.id, "i1");
  EXPECT_EQ(a.name, "idp");
  EXPECT_EQ(a.domain_id, "d1");
  EXPECT_EQ(a.issuer, "https://issuer");
  EXPECT_EQ(a.metadata_url, "m");
  EXPECT_EQ(a.client_id, "cid");
  EXPECT_EQ(a.response_type, "code");
  EXPECT_EQ(a.scope, "openid");
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.request_timeout, 10);
  EXPECT_FALSE(a.verify_ssl);
  // The decoded mapping equals Rule(), so the null "regex" of the third remote left it false.
  EXPECT_EQ(a.mapping, std::vector<KPXIDPMappingRule>{Rule()});
  KPXIDPResponse second;
  second.id = "i2";
  // A null "mapping" and every missing key leave the second entry equal to a record with only its
  // id set.
  EXPECT_EQ(list.data[1], second);

  KPXDomainsListResponse domains;
  ASSERT_OK(DecodeAnswer(
      R"({"data":[{"id":"d1","name":"Default","description":"x","enabled":true,
          "projects_count":3,"quotas":{}}]})",
      &domains));
  const std::vector<KPXDomainResponse> want_domains = {{"d1", "Default", "x", true, 3}};
  EXPECT_EQ(domains.data, want_domains);

  KPXLoginResponse login;
  ASSERT_OK(DecodeAnswer(
      R"({"id":"u1","name":"admin","is_group":false,"is_superuser":true,"is_enabled":true,
          "description":"","external_id":null,"external_provider":{"k":1},"roles":["admin"],
          "email":"a@b","domain_id":"d1","project_id":"p1","token":"t","scoped_token":"st"})",
      &login));
  EXPECT_EQ(login.id, "u1");
  EXPECT_TRUE(login.is_superuser);
  EXPECT_TRUE(login.is_enabled);
  // Each JSON-typed field keeps what the panel sent: null, an object and an array here.
  EXPECT_TRUE(login.external_id.is_null());
  EXPECT_EQ(login.external_provider, nlohmann::json({{"k", 1}}));
  EXPECT_EQ(login.roles, nlohmann::json::array({"admin"}));
  EXPECT_EQ(login.email, "a@b");
  EXPECT_EQ(login.project_id, "p1");
  EXPECT_EQ(login.token.Reveal(), "t");
  EXPECT_EQ(login.scoped_token.Reveal(), "st");
}

TEST(KPXRecordsTest, AnswersOfTheWrongShapeFail) {
  // Each text has one wrong shape: an object where a list belongs, a string where a number or a
  // boolean belongs, a top-level array instead of an object, or a number that is not a 64-bit
  // integer.
  const std::vector<std::string> bad = {
      R"({"data":{"id":"i1"}})",                 // a list expected
      R"({"data":[{"request_timeout":"10"}]})",  // a number expected
      R"({"data":[{"mapping":[{"remote":[{"regex":"yes"}]}]}]})",
      R"([])",
      // Numbers that are no 64-bit integer are refused, not converted or cut.
      R"({"data":[{"request_timeout":1e30}]})",
      R"({"data":[{"request_timeout":2.5}]})",
      R"({"data":[{"request_timeout":18446744073709551615}]})",
  };
  for (const std::string& text : bad) {
    KPXIDPListResponse list;
    EXPECT_FALSE(DecodeAnswer(text, &list).ok()) << text;
  }
  // The same integer rule holds for projects_count, including a large negative number.
  for (const char* count : {"1e30", "-1e300", "3.5", "18446744073709551615"}) {
    KPXDomainsListResponse domains;
    EXPECT_FALSE(
        DecodeAnswer(std::string(R"({"data":[{"projects_count":)") + count + "}]}", &domains).ok())
        << count;
  }
  // The panel's error form: a message when there is one, empty text when not; any other
  // shape is not that form.
  errorMessage msg;
  // Extra keys inside "error", such as "code", are ignored.
  ASSERT_OK(DecodeAnswer(R"({"error":{"message":"bad password","code":7}})", &msg));
  EXPECT_EQ(msg.error.message, "bad password");
  errorMessage none;
  // Without an "error" key, decoding succeeds and the message stays empty.
  ASSERT_OK(DecodeAnswer(R"({"detail":"x"})", &none));
  EXPECT_EQ(none.error.message, "");
  EXPECT_FALSE(DecodeAnswer(R"({"error":"bad password"})", &msg).ok());
}

}  // namespace
}  // namespace kpx_client
