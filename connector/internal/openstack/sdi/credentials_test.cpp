#include "connector/internal/openstack/sdi/credentials.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/error_matchers.h"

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

}  // namespace
}  // namespace sdi
