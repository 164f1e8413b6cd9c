#include "connector/internal/openstack/sdi/credentials.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/catalog.h"
#include "pkg/core/held_secrets.h"
#include "pkg/json_converter/rfc3339.h"
#include "testing/error_matchers.h"
#include "testing/result_matchers.h"

namespace sdi {
namespace {

// The body is written by hand around the password; it must be what the JSON library would
// write for the same request, byte for byte.
TEST(PasswordAuthBody, IsTheLibrarysTextWithThePasswordAsGiven) {
  struct Case {
    std::string name;
    Credentials creds;
    nlohmann::json user;   // without the password
    nlohmann::json scope;  // null: none
  };
  // The user by id, or by name in a domain (id or name); the scope as given.
  auto creds = [](std::string user_id, std::string name, std::string domain_id,
                  std::string domain_name, Scope scope, std::string pw) {
    Credentials c;
    c.user_id = std::move(user_id);
    c.username = std::move(name);
    c.domain_id = std::move(domain_id);
    c.domain_name = std::move(domain_name);
    c.scope = std::move(scope);
    c.password = core::Secret(std::move(pw));
    return c;
  };
  Scope by_project_id;
  by_project_id.project_id = "p1";
  Scope by_project_name;
  by_project_name.project_name = "prj";
  by_project_name.domain_id = "d2";
  Scope system;
  system.system = true;
  const Case cases[] = {
      {"user by id, unscoped", creds("u1", "", "", "", {}, "s3cret"), {{"id", "u1"}}, nullptr},
      {"user by name in a domain, project by id",
       creds("", "admin", "", "Default", by_project_id, "q\"uote\\back\nslash"),
       {{"name", "admin"}, {"domain", {{"name", "Default"}}}},
       {{"project", {{"id", "p1"}}}}},
      {"project by name, domain by id, unicode password",
       creds("", "\xc3\xa9t\xc3\xa9", "d1", "", by_project_name, "p\xc3\xa4ss \xf0\x9f\x94\x91"),
       {{"name", "\xc3\xa9t\xc3\xa9"}, {"domain", {{"id", "d1"}}}},
       {{"project", {{"name", "prj"}, {"domain", {{"id", "d2"}}}}}}},
      {"system scope",
       creds("u1", "", "", "", system, "x"),
       {{"id", "u1"}},
       {{"system", {{"all", true}}}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto body = PasswordAuthBody(tc.creds);
    ASSERT_OK(body);
    const std::string& text = body->Reveal();
    auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(text, parsed.dump()) << "not the library's own text";
    nlohmann::json user = tc.user;
    user["password"] = tc.creds.password.Reveal();
    nlohmann::json auth = {
        {"identity", {{"methods", {"password"}}, {"password", {{"user", user}}}}}};
    if (!tc.scope.is_null()) auth["scope"] = tc.scope;
    EXPECT_EQ(parsed, (nlohmann::json{{"auth", auth}}));
  }
}

TEST(PasswordAuthBody, RefusesTextThatIsNotUTF8) {
  Credentials bad_password;
  bad_password.user_id = "u1";
  bad_password.password = core::Secret("p\xff");
  Credentials bad_name;
  bad_name.username = "n\xff";
  bad_name.domain_id = "d";
  bad_name.password = core::Secret("ok");
  for (const Credentials& c : {bad_password, bad_name}) {
    EXPECT_THAT(PasswordAuthBody(c), tmtest::ErrorHasText("credentials are not valid UTF-8 text"));
  }
}

// Every token answer passes here: once dropped, a token stays masked in peers' texts until the
// expiry its answer states (it is still valid at the identity service until then), and no
// longer, whatever the default for values of unknown lifetime.
TEST(TokenAnswer, ADroppedTokenStaysMaskedUntilItsStatedExpiry) {
  using nlohmann::json;
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* token;
    std::chrono::system_clock::time_point expires_at;
    bool masked_once_forgotten;
  } cases[] = {
      {"keystone-token-expired-a-second-ago", now - std::chrono::seconds(1), false},
      {"keystone-token-expired-an-hour-ago", now - std::chrono::hours(1), false},
      {"keystone-token-valid-for-an-hour", now + std::chrono::hours(1), true},
      {"keystone-token-valid-for-two-days", now + std::chrono::hours(48), true},
  };
  for (const Case& c : cases) {
    // In UTC whatever the machine's time zone, as the identity service writes it.
    const std::string expires = json_converter::FormatRFC3339Nano(
        std::chrono::floor<std::chrono::microseconds>(c.expires_at));
    {
      auto data = ExtractTokenData(json::parse(R"({"token": {"expires_at": ")" + expires + "\"}}"),
                                   core::Secret(c.token));
      ASSERT_OK(data);
      EXPECT_EQ(core::MaskHeldSecrets(c.token), "***") << c.token << " while held";
    }
    core::ForgetExpiredSecrets();
    EXPECT_EQ(core::MaskHeldSecrets(c.token) == "***", c.masked_once_forgotten) << c.token;
  }
}

// The token's objects are read whole; a part of the wrong JSON kind, null included, ends the
// login with the part's name, and a missing part is empty.
TEST(TokenAnswer, ReadsTheTokensObjectsAndNamesAnUnreadablePart) {
  using nlohmann::json;
  auto data = ExtractTokenData(json::parse(R"({"token": {"expires_at": "2035-01-01T00:00:00Z",
      "user": {"id": "u", "name": "admin", "domain": {"id": "d", "name": "Default"}},
      "roles": [{"id": "r1", "name": "member", "domain": {"id": "d"}}, {"id": "r2"}],
      "catalog": null}})"),
                               core::Secret("gA1"));
  ASSERT_OK(data);
  EXPECT_EQ(data->token.Reveal(), "gA1");
  EXPECT_EQ(data->expires_at, std::chrono::sys_days(std::chrono::year(2035) / 1 / 1));
  EXPECT_EQ(data->user.domain_id, "d");
  EXPECT_EQ(data->project.id, "");
  ASSERT_EQ(data->roles.size(), 2u);
  EXPECT_EQ(data->roles[0].domain_id, "d");
  EXPECT_EQ(data->roles[1].id, "r2");

  struct Case {
    const char* token;  // the members of the answer's "token" object
    const char* want;
  } cases[] = {
      {R"("user": null)", "token answer's user is not an object"},
      {R"("user": {"domain": null})", "token answer's user domain is not an object"},
      {R"("roles": null)", "token answer's roles member is not a list"},
      {R"("roles": [{"id": "r"}, {"domain": {"id": 7}}])",
       "token answer's role domain id is not a text"},
      {R"("project": {"name": false})", "token answer's project name is not a text"},
  };
  const std::string expires = R"("expires_at": "2035-01-01T00:00:00Z", )";
  for (const Case& c : cases) {
    EXPECT_THAT(ExtractTokenData(json::parse("{\"token\": {" + expires + c.token + "}}"),
                                 core::Secret("t")),
                tmtest::ErrorTextIs(c.want))
        << c.token;
  }
  const Case expiry[] = {
      {R"({"token": {}})", "failed to read token answer: expires_at: required key is missing"},
      {R"({"token": {"expires_at": null}})",
       "failed to read token answer: expires_at: required value is null"},
      {R"({"token": {"expires_at": "soon"}})",
       R"(failed to read token answer: expires_at: parsing time "soon" as RFC 3339)"},
      {R"({"token": []})", "token answer has no token object"},
      {R"([])", "token answer is not a JSON object"},
  };
  for (const Case& c : expiry) {
    EXPECT_THAT(ExtractTokenData(json::parse(c.token), core::Secret("t")),
                tmtest::ErrorTextIs(c.want))
        << c.token;
  }
  EXPECT_THAT(ExtractTokenData(json::parse(R"({"token": {"expires_at": "2035-01-01T00:00:00Z"}})"),
                               core::Secret()),
              tmtest::ErrorTextIs("token answer has no X-Subject-Token header"));
}

// The search needs the types, interfaces, regions and addresses: a member of another kind
// reads as empty (the endpoint is then passed over), but an entry or an endpoint that is not an
// object makes the catalog unreadable.
TEST(TokenAnswer, ReadsTheCatalogLeniently) {
  using nlohmann::json;
  for (const char* none : {R"({"token": {}})", R"({"token": {"catalog": null}})"}) {
    auto empty = ExtractCatalog(json::parse(none));
    ASSERT_OK(empty);
    EXPECT_TRUE(empty->entries.empty()) << none;
  }
  auto cat = ExtractCatalog(json::parse(R"({"token": {"catalog": [
      {"id": 5, "type": "compute", "name": "nova", "endpoints": "none"},
      {"type": "identity", "endpoints": [
        {"interface": "public", "region": 7, "url": "http://k/v3"},
        {"interface": "internal", "region": "R1", "url": null}]}]}})"));
  ASSERT_OK(cat);
  ASSERT_EQ(cat->entries.size(), 2u);
  EXPECT_EQ(cat->entries[0].id, "");
  EXPECT_EQ(cat->entries[0].name, "nova");
  EXPECT_TRUE(cat->entries[0].endpoints.empty());
  ASSERT_EQ(cat->entries[1].endpoints.size(), 2u);
  EXPECT_EQ(cat->entries[1].endpoints[0].region, "");
  EXPECT_EQ(cat->entries[1].endpoints[0].url, "http://k/v3");
  EndpointOpts identity{"identity", "", "", "public"};
  EXPECT_THAT(LocateEndpoint(*cat, identity), tmtest::IsOkAndHolds("http://k/v3/"));
  identity.availability = "internal";
  EXPECT_THAT(LocateEndpoint(*cat, identity), tmtest::ErrorIs(kEndpointNotFound));

  struct Case {
    const char* answer;
    const char* want;
  } cases[] = {
      {R"({"token": {"catalog": {}}})", "catalog: expected an array, got object"},
      {R"({"token": {"catalog": [{"type": "compute"}, "nova"]}})",
       "catalog[1]: expected an object, got string"},
      {R"({"token": {"catalog": [{"endpoints": [{}, 1]}]}})",
       "catalog[0].endpoints[1]: expected an object, got number"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ExtractCatalog(json::parse(c.answer)),
                tmtest::ErrorTextIs(std::string("failed to read the service catalog: ") + c.want))
        << c.answer;
  }
  EXPECT_THAT(ExtractCatalog(json::parse(R"({"catalog": []})")),
              tmtest::ErrorTextIs("token answer has no token object"));
}

}  // namespace
}  // namespace sdi
