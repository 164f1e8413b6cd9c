/*
 * Tests the exact JSON shape of both rule kinds and how AddTenantToGroup finds, renames or appends
 * tenant rules. They also check its input validation and the default claims transformation text.
 * Each case starts from a fresh Mapping holding known rules and compares the result against rules
 * built by the same factory functions.
 */
#include "connector/internal/idp-manager/mapping.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connector/internal/idp-manager/claims.h"
#include "testing/error_matchers.h"

namespace idpmanager {
namespace {

// Parsed from mixed-case text. kTenantText is the lower-case form that String() returns, which is
// what the rules hold and compare against.
const uuidx::UUID kMappedTenant = *uuidx::UUID::Parse("0A1B2C3D-4E5F-4a6b-8c7d-9e0f1a2b3c4d");
constexpr char kTenantText[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// ordered_json keeps keys in the order the records serialise them, so the expected strings also
// pin field order.
std::string Json(const std::vector<kpx_client::KPXIDPMappingRule>& rules) {
  nlohmann::ordered_json j = rules;
  return j.dump();
}

// In the expected text, the sub and email remotes carry no any_one_of or regex, and only role_id
// has "regex":true.
TEST(MappingRulesTest, HaveTheShapesThePanelExpects) {
  EXPECT_EQ(Json({createDomainAdminMappingRule("dom-1", kTenantText)}),
            R"([{"local":[{"user":{"name":"ZarnVeltUser-{0}","email":"{1}","type":"auto",)"
            R"("domain":{"id":"dom-1"}},"group":{"name":"domain-admin","domain":{"id":"dom-1"}}}],)"
            R"("remote":[{"type":"sub"},{"type":"email"},)"
            R"({"type":"role_id","any_one_of":["root","partner_admin"],"regex":true},)"
            R"({"type":"tenants","any_one_of":["0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"]}]}])");
  EXPECT_EQ(
      Json({createTenantMappingRule("dom-1", kTenantText, "tenant-admins")}),
      R"([{"local":[{"user":{"name":"ZarnVeltUser-{0}","email":"{1}","type":"auto",)"
      R"("domain":{"id":"dom-1"}},"group":{"name":"tenant-admins","domain":{"id":"dom-1"}}}],)"
      R"("remote":[{"type":"sub"},{"type":"email"},)"
      R"({"type":"role_id","any_one_of":["partner_admin","company_admin","protection_admin"],)"
      R"("regex":true},)"
      R"({"type":"tenants","any_one_of":["0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"]}]}])");
}

// Trace: starting from one rule, the first call appends (size 2). The second call renames index 1
// in place (still 2). A new tenant then appends (size 3).
TEST(MappingTest, AddTenantToGroupAppendsOnceThenRenames) {
  const auto admin = createDomainAdminMappingRule("dom-1", kTenantText);
  Mapping m("dom-1", {admin});
  ASSERT_OK(m.AddTenantToGroup(kMappedTenant, "first"));
  ASSERT_EQ(m.Rules().size(), 2u) << "the domain-admin rule of the same tenant is no tenant rule";
  EXPECT_EQ(m.Rules()[0], admin);
  EXPECT_EQ(m.Rules()[1], createTenantMappingRule("dom-1", kTenantText, "first"));

  ASSERT_OK(m.AddTenantToGroup(kMappedTenant, "second"));
  ASSERT_EQ(m.Rules().size(), 2u);
  EXPECT_EQ(m.Rules()[0], admin);
  EXPECT_EQ(m.Rules()[1], createTenantMappingRule("dom-1", kTenantText, "second"));

  // A random tenant, so its text is named by no existing rule.
  const uuidx::UUID other = uuidx::UUID::NewV4();
  ASSERT_OK(m.AddTenantToGroup(other, "other"));
  ASSERT_EQ(m.Rules().size(), 3u);
  EXPECT_EQ(m.Rules()[2], createTenantMappingRule("dom-1", other.String(), "other"));
}

TEST(MappingTest, FindsTheTenantRuleByProtectionAdminAndTheTenantOnly) {
  // Rules as another writer may have left them; `renamed` says whether the tenant's group is
  // changed in place (else a new rule is appended).
  auto with_roles = [](std::vector<std::string> roles, bool regex) {
    auto rule = createTenantMappingRule("dom-1", kTenantText, "old");
    // Index 2 is the role_id remote, following the order Rule builds.
    rule.remote[2].any_one_of = std::move(roles);
    rule.remote[2].regex = regex;
    return rule;
  };
  // Each case supplies one starting rule and whether AddTenantToGroup should rename it (size stays
  // 1) or append a fresh rule (size 2). The pattern case fails because matching is literal, and
  // the upper-case case fails because the lookup uses lower-case text.
  struct Case {
    const char* name;
    kpx_client::KPXIDPMappingRule rule;
    bool renamed;
  } cases[] = {
      {"three role names", with_roles({"partner_admin", "company_admin", "protection_admin"}, true),
       true},
      {"protection_admin alone, no regex", with_roles({"protection_admin"}, false), true},
      {"one role pattern text",
       with_roles({"^(partner_admin|company_admin|protection_admin)$"}, true), false},
      {"another tenant", createTenantMappingRule("dom-1", uuidx::UUID::NewV4().String(), "old"),
       false},
      {"upper-case tenant text",
       createTenantMappingRule("dom-1", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "old"), false},
  };
  for (const Case& c : cases) {
    Mapping m("dom-1", {c.rule});
    ASSERT_OK(m.AddTenantToGroup(kMappedTenant, "new"));
    if (c.renamed) {
      ASSERT_EQ(m.Rules().size(), 1u) << c.name;
      EXPECT_EQ(m.Rules()[0].local[0].group->name, "new") << c.name;
      // Renaming touches only the group name; the user entry and every remote must be unchanged.
      EXPECT_EQ(m.Rules()[0].local[0].user, c.rule.local[0].user) << c.name;
      EXPECT_EQ(m.Rules()[0].remote, c.rule.remote) << c.name;
    } else {
      ASSERT_EQ(m.Rules().size(), 2u) << c.name;
      // When not renamed, the foreign rule stays untouched at index 0 and still holds the group
      // "old".
      EXPECT_EQ(m.Rules()[0], c.rule) << c.name;
      EXPECT_EQ(m.Rules()[1], createTenantMappingRule("dom-1", kTenantText, "new")) << c.name;
    }
  }
}

TEST(MappingTest, RenamesEveryGroupOfTheRuleAndLeavesUserOnlyEntries) {
  auto rule = createTenantMappingRule("dom-1", kTenantText, "old");
  kpx_client::KPXIDPMappingLocal user_only;
  user_only.user = rule.local[0].user;
  kpx_client::KPXIDPMappingLocal group_only;
  group_only.group = kpx_client::KPXIDPGroup{"old-2", {"dom-1"}};
  // Three entries: user plus group, user only, and group only. This shows that renaming follows
  // the presence of a group, not the position of the entry.
  rule.local = {rule.local[0], user_only, group_only};
  Mapping m("dom-1", {rule});
  ASSERT_OK(m.AddTenantToGroup(kMappedTenant, "new"));
  const auto& local = m.Rules()[0].local;
  ASSERT_EQ(local.size(), 3u);
  EXPECT_EQ(local[0].group->name, "new");
  // The user-only entry gains no group.
  EXPECT_FALSE(local[1].group.has_value());
  EXPECT_EQ(local[2].group->name, "new");
}

TEST(MappingTest, NeedsATenantAndAGroup) {
  Mapping m("dom-1", {});
  EXPECT_THAT(m.AddTenantToGroup(uuidx::UUID(), "group"), tmtest::ErrorIs(kTenantAndGroupRequired));
  EXPECT_THAT(m.AddTenantToGroup(kMappedTenant, ""), tmtest::ErrorIs(kTenantAndGroupRequired));
  EXPECT_EQ(kTenantAndGroupRequired.text(), "tenant ID and group name must be provided");
  EXPECT_TRUE(m.Rules().empty());
}

TEST(ClaimsTest, DefaultTransformationText) {
  // Expects the keys in the order sub, email, role_id, tenants. An empty mapping list yields "{}".
  EXPECT_EQ(BuildClaimsTransformation(DefaultClaimMappings()),
            "{sub: sub,email: email,role_id: roles[].role_id,tenants: tenants[0]}");
  EXPECT_EQ(BuildClaimsTransformation({}), "{}");
}

}  // namespace
}  // namespace idpmanager
