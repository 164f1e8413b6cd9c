/*
 * Checks the identity records end to end: ParseTime on the service's time forms and range limits,
 * and decoding of object and list answers with their error paths. It also checks create bodies
 * that carry only the members that are set, list options encoded as queries, and role assignment
 * path segments. Bodies and queries are compared in full, while errors are matched against a part
 * of their text, such as ": tags[1]: expected a string".
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/catalog.h"
#include "connector/internal/openstack/keystone/decode.h"
#include "connector/internal/openstack/keystone/domain.h"
#include "connector/internal/openstack/keystone/group.h"
#include "connector/internal/openstack/keystone/project.h"
#include "connector/internal/openstack/keystone/role.h"
#include "connector/internal/openstack/keystone/role_assignment.h"
#include "connector/internal/openstack/keystone/user.h"
#include "testing/error_matchers.h"

namespace keystone {
namespace {

using nlohmann::json;
using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(KeystoneTime, ReadsTheFormsTheServiceWrites) {
  // Every good case is measured from this instant: 2016-11-06 15:32:17 UTC.
  const Time base = sys_days(std::chrono::year(2016) / 11 / 6) + 15h + 32min + 17s;
  // No zone counts as UTC, a fraction adds exactly its digits (.527363 is 527363 us), and an
  // offset is subtracted, so 15:32:17.5+02:00 is 13:32:17.5 UTC and -01:30 gives base plus 1 h 30
  // min.
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2016-11-06T15:32:17Z", base},
      {"2016-11-06T15:32:17.000000", base},  // no zone: UTC
      {"2016-11-06T15:32:17.527363Z", base + 527363us},
      {"2016-11-06T15:32:17.5+02:00", base + 500ms - 2h},
      {"2016-11-06T15:32:17-01:30", base + 1h + 30min},
  };
  for (const Case& c : cases) {
    auto got = ParseTime(c.text);
    ASSERT_OK(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Each bad text fails a different check: the empty text at the year, the bare date at the T,
  // month 13 and February 30 at the calendar check, ".Z" for a fraction without digits, " Z" for
  // an unknown zone character, "+2" for a short offset, hour 25, and the trailing "junk".
  for (const char* bad : {"", "2016-11-06", "2016-13-06T15:32:17Z", "2016-02-30T00:00:00Z",
                          "2016-11-06T15:32:17.Z", "2016-11-06T15:32:17 Z", "2016-11-06T15:32:17+2",
                          "2016-11-06T25:00:00Z", "2016-11-06T15:32:17Zjunk"}) {
    EXPECT_THAT(ParseTime(bad), tmtest::ErrorHasText("failed to parse time")) << bad;
  }
  // The text's years reach past what the clock holds in nanoseconds (1677 to 2262).
  for (const char* far : {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "2263-01-01T00:00:00Z"}) {
    // These texts pass every format check and fail only the range check, whose error has its own
    // text.
    EXPECT_THAT(ParseTime(far), tmtest::ErrorHasText("is out of range")) << far;
  }
  // 2262-01-01 still lies under the upper limit, and all nine fraction digits survive as 999999999
  // ns.
  auto late = ParseTime("2262-01-01T00:00:00.999999999Z");
  ASSERT_OK(late);
  EXPECT_EQ(*late, sys_days(std::chrono::year(2262) / 1 / 1) + 999999999ns);
}

// Objects as the identity service writes them: members that are null, members the records do
// not keep, options of any JSON type.
TEST(KeystoneRecords, DecodeServiceAnswers) {
  // A project answer as the service sends it: the null description reads as "", while links and
  // extra, which the Project table doesn't list, are skipped, and each option keeps its JSON text.
  auto project = DecodeMember<Project>(json::parse(R"({"project": {
      "id": "p1", "name": "tenant", "description": null, "domain_id": "d1",
      "parent_id": "d1", "enabled": true, "is_domain": false, "tags": ["a", "b"],
      "options": {"immutable": true, "note": "x"}, "links": {"self": "http://k/v3/projects/p1"},
      "extra": 7}})"),
                                       "project");
  ASSERT_OK(project);
  // The positional order follows Project's members: id, name, description, domain_id, parent_id,
  // enabled, is_domain, tags, options.
  EXPECT_EQ(*project, (Project{"p1",
                               "tenant",
                               "",
                               "d1",
                               "d1",
                               true,
                               false,
                               {"a", "b"},
                               {{"immutable", "true"}, {"note", "\"x\""}}}));

  // The null default_project_id reads as "", the null "next" link is dropped, and the expiry time
  // without a zone reads as UTC.
  auto user = DecodeMember<User>(json::parse(R"({"user": {
      "id": "u1", "name": "svc", "domain_id": "d1", "default_project_id": null,
      "enabled": true, "links": {"self": "http://k/v3/users/u1", "next": null},
      "options": {}, "password_expires_at": "2016-11-06T15:32:17.000000"}})"),
                                 "user");
  ASSERT_OK(user);
  EXPECT_EQ(user->id, "u1");
  EXPECT_EQ(user->default_project_id, "");
  EXPECT_EQ(user->links, (Links{{"self", "http://k/v3/users/u1"}}));
  ASSERT_TRUE(user->password_expires_at.has_value());
  EXPECT_EQ(*user->password_expires_at,
            sys_days(std::chrono::year(2016) / 11 / 6) + 15h + 32min + 17s);
  // A null time leaves password_expires_at unset instead of failing.
  auto no_expiry = DecodeMember<User>(json::parse(R"({"user": {"id": "u2",
      "password_expires_at": null}})"),
                                      "user");
  ASSERT_OK(no_expiry);
  EXPECT_FALSE(no_expiry->password_expires_at.has_value());

  // In this list answer, the first item's null domain_id becomes "", the second item, which has no
  // links, gets empty Links, and the answer's own "links" does not affect the result.
  auto roles = DecodeListMember<Role>(json::parse(R"({"links": {"next": null}, "roles": [
      {"id": "r1", "name": "admin", "domain_id": null, "links": {"self": "s1"}},
      {"id": "r2", "name": "reader", "domain_id": "d1"}]})"),
                                      "roles");
  ASSERT_OK(roles);
  EXPECT_EQ(*roles,
            (std::vector<Role>{{"r1", "admin", "", {{"self", "s1"}}}, {"r2", "reader", "d1", {}}}));

  auto domain = DecodeMember<Domain>(
      json::parse(R"({"domain": {"id": "d1", "name": "zv", "description": "", "enabled": true}})"),
      "domain");
  ASSERT_OK(domain);
  EXPECT_EQ(*domain, (Domain{"d1", "zv", "", true, {}}));

  auto group = DecodeMember<Group>(
      json::parse(R"({"group": {"id": "g1", "name": "admins", "domain_id": "d1"}})"), "group");
  ASSERT_OK(group);
  EXPECT_EQ(*group, (Group{"g1", "admins", "", "d1", {}}));

  auto services = DecodeListMember<CatalogService>(json::parse(R"({"services": [
      {"id": "s1", "type": "identity", "name": "keystone", "enabled": true,
       "description": "Keystone Identity Service", "links": {"self": "l"}}]})"),
                                                   "services");
  ASSERT_OK(services);
  EXPECT_EQ(*services, (std::vector<CatalogService>{{"s1", "identity", true, {{"self", "l"}}}}));

  auto endpoints = DecodeListMember<CatalogEndpoint>(json::parse(R"({"endpoints": [
      {"id": "e1", "interface": "public", "region": "RegionOne", "region_id": "RegionOne",
       "service_id": "s1", "url": "http://10.0.0.1:5000/v3", "enabled": true,
       "links": {"self": "l"}}]})"),
                                                     "endpoints");
  ASSERT_OK(endpoints);
  EXPECT_EQ(*endpoints, (std::vector<CatalogEndpoint>{{"e1", "public", "", "RegionOne", "s1",
                                                       "http://10.0.0.1:5000/v3", true}}));
}

// Each answer fails at a different place, and the error names the answer's member and the path
// inside it.
TEST(KeystoneRecords, DecodeRefusesWhatIsNotTheObject) {
  struct Case {
    const char* answer;
    const char* want;
  } cases[] = {
      {R"({"projects": []})", R"("project" of the answer: missing)"},
      {R"({"project": null})", R"("project" of the answer: missing)"},
      {R"({"project": []})", R"("project" of the answer: not an object)"},
      {R"([])", R"("project" of the answer: the answer is not an object)"},
      {R"({"project": {"id": 5}})",
       R"(failed to decode "project" of the answer: id: expected a string, got number)"},
      {R"({"project": {"id": "p", "tags": "a,b"}})", R"("project" of the answer: tags: expected)"},
      {R"({"project": {"id": "p", "tags": ["a", 1]}})", R"(: tags[1]: expected a string)"},
      {R"({"project": {"id": "p", "enabled": "yes"}})", R"("project" of the answer: enabled: )"},
      {R"({"project": {"id": "p", "options": []}})", R"("project" of the answer: options: )"},
  };
  // A missing or null member reads as missing and a list as not an object, while errors inside the
  // object carry the field and, for list items, the index, as in tags[1].
  for (const Case& c : cases) {
    EXPECT_THAT(DecodeMember<Project>(json::parse(c.answer), "project"),
                tmtest::ErrorHasText(c.want))
        << c.answer;
  }
  // A bad time surfaces under the member's name together with ParseTime's own text.
  EXPECT_THAT(
      DecodeMember<User>(json::parse(R"({"user": {"password_expires_at": "soon"}})"), "user"),
      tmtest::ErrorHasText(R"(password_expires_at: failed to parse time "soon")"));
  // For list answers, an object in place of the list, an item that is not an object, and errors
  // within an item all appear prefixed with the item's index, down to [1].links.self.
  EXPECT_THAT(DecodeListMember<Group>(json::parse(R"({"groups": {}})"), "groups"),
              tmtest::ErrorHasText(R"("groups" of the answer: not a list)"));
  EXPECT_THAT(DecodeListMember<Group>(json::parse(R"({"groups": [1]})"), "groups"),
              tmtest::ErrorHasText("an item is not an object"));
  EXPECT_THAT(DecodeListMember<Group>(json::parse(R"({"groups": [{"links": []}]})"), "groups"),
              tmtest::ErrorHasText("[0].links: expected an object, got array"));
  EXPECT_THAT(
      DecodeListMember<Group>(json::parse(R"({"groups": [{}, {"links": {"self": 1}}]})"), "groups"),
      tmtest::ErrorHasText("[1].links.self: expected a string, got number"));
  // An absent, null or empty list all give an empty result, whereas DecodeMember reports an absent
  // or null object as missing.
  for (const char* empty : {R"({})", R"({"groups": null})", R"({"groups": []})"}) {
    auto got = DecodeListMember<Group>(json::parse(empty), "groups");
    ASSERT_OK(got) << empty;
    EXPECT_TRUE(got->empty()) << empty;
  }
}

// Bodies are compared as dump() text, whose object keys nlohmann::json keeps sorted, so the
// expected strings follow key order rather than member order.
TEST(KeystoneRecords, CreateBodiesCarryOnlyTheMembersThatAreSet) {
  // The positional order follows ProjectCreateOpts: name, domain_id, enabled, is_domain,
  // parent_id, description, tags, options; is_domain false is sent because it is set, and the
  // option text "true" goes out as JSON true.
  ProjectCreateOpts full_project{"tenant", "d1",    true,         false,
                                 "d1",     "about", {"t1", "t2"}, {{"immutable", "true"}}};
  UserCreateOpts full_user{"svc", "p1", "about", "d1", false, {}, core::Secret("pw")};
  struct Case {
    const char* what;
    core::Result<json> got;
    const char* want;
  } cases[] = {
      {"project, name only", ProjectCreateOpts{.name = "tenant"}.ToBody(),
       R"({"project":{"name":"tenant"}})"},
      {"project, all", full_project.ToBody(),
       R"({"project":{"description":"about","domain_id":"d1","enabled":true,"is_domain":false,)"
       R"("name":"tenant","options":{"immutable":true},"parent_id":"d1","tags":["t1","t2"]}})"},
      {"project, enabled false is sent", ProjectCreateOpts{.name = "n", .enabled = false}.ToBody(),
       R"({"project":{"enabled":false,"name":"n"}})"},
      {"user, name only", UserCreateOpts{.name = "svc"}.ToBody(), R"({"user":{"name":"svc"}})"},
      {"user, all", full_user.ToBody(),
       R"({"user":{"default_project_id":"p1","description":"about","domain_id":"d1",)"
       R"("enabled":false,"name":"svc","password":"pw"}})"},
      {"domain", DomainCreateOpts{"zv", "about", true}.ToBody(),
       R"({"domain":{"description":"about","enabled":true,"name":"zv"}})"},
      {"group", GroupCreateOpts{"admins", "", "d1"}.ToBody(),
       R"({"group":{"domain_id":"d1","name":"admins"}})"},
  };
  for (Case& c : cases) {
    ASSERT_OK(c.got) << c.what;
    EXPECT_EQ(c.got->dump(), c.want) << c.what;
  }
  // A create record without a name is refused with "<kind> name is required", whatever else it
  // sets.
  struct Refused {
    core::Result<json> got;
    const char* want;
  } refused[] = {
      {ProjectCreateOpts{.domain_id = "d1"}.ToBody(), "project name is required"},
      {UserCreateOpts{.domain_id = "d1"}.ToBody(), "user name is required"},
      {DomainCreateOpts{.description = "x"}.ToBody(), "domain name is required"},
      {GroupCreateOpts{.domain_id = "d1"}.ToBody(), "group name is required"},
  };
  for (const Refused& r : refused) EXPECT_THAT(r.got, tmtest::ErrorHasText(r.want));
}

// Encode orders keys alphabetically, whatever order ToQuery sets them in, and percent-encodes
// values: ":" becomes %3A, "," becomes %2C, "&" becomes %26 and a space becomes "+". A record with
// no filter encodes to "", and "lt:2016-12-08T22:02:00Z" is passed as given apart from encoding.
TEST(KeystoneRecords, ListFiltersBecomeTheQuery) {
  struct Case {
    const char* what;
    urlx::Values got;
    const char* want;
  } cases[] = {
      {"no filter", ProjectListOpts{}.ToQuery(), ""},
      {"projects by tags",
       ProjectListOpts{.domain_id = "d1", .tags = {"zv:tenant", "b c"}}.ToQuery(),
       "domain_id=d1&tags=zv%3Atenant%2Cb+c"},
      {"projects, every key",
       ProjectListOpts{"d", false, true, "n", "p", {"a"}, {"b"}, {"c"}, {"d", "e"}}.ToQuery(),
       "domain_id=d&enabled=false&is_domain=true&name=n&not-tags=c&not-tags-any=d%2Ce&"
       "parent_id=p&tags=a&tags-any=b"},
      {"users", UserListOpts{"d", true, "i", "n", "lt:2016-12-08T22:02:00Z", "p", "u"}.ToQuery(),
       "domain_id=d&enabled=true&idp_id=i&name=n&password_expires_at=lt%3A2016-12-08T22%3A02%3A00Z&"
       "protocol_id=p&unique_id=u"},
      {"roles", RoleListOpts{.name = "admin"}.ToQuery(), "name=admin"},
      {"domains", DomainListOpts{true, "zv"}.ToQuery(), "enabled=true&name=zv"},
      {"groups", GroupListOpts{"d1", "a&b"}.ToQuery(), "domain_id=d1&name=a%26b"},
      {"services", CatalogServiceListOpts{.type = "identity"}.ToQuery(), "type=identity"},
      {"endpoints", CatalogEndpointListOpts{"public", "s1", "r1"}.ToQuery(),
       "interface=public&region_id=r1&service_id=s1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.Encode(), c.want) << c.what;
}

// A role assignment needs exactly one actor, user or group, and exactly one target, project or
// domain; the path runs target kind, target id, actor kind, actor id, "roles", role id.
TEST(KeystoneRoleAssignment, NamesExactlyOneActorAndOneTarget) {
  using Segments = std::vector<std::string>;
  struct Case {
    RoleAssignment a;
    Segments want;  // empty: refused
  } cases[] = {
      {{.user_id = "u", .project_id = "p"}, {"projects", "p", "users", "u", "roles", "r"}},
      {{.group_id = "g", .project_id = "p"}, {"projects", "p", "groups", "g", "roles", "r"}},
      {{.user_id = "u", .domain_id = "d"}, {"domains", "d", "users", "u", "roles", "r"}},
      {{.group_id = "g", .domain_id = "d"}, {"domains", "d", "groups", "g", "roles", "r"}},
      {{.user_id = "u", .group_id = "g", .project_id = "p"}, {}},
      {{.project_id = "p"}, {}},
      {{.user_id = "u"}, {}},
      {{.group_id = "g", .project_id = "p", .domain_id = "d"}, {}},
  };
  // For the refused cases Validate returns an error, which tests as true; for the rest it returns
  // none.
  for (const Case& c : cases) {
    auto got = c.a.PathSegments("r");
    if (c.want.empty()) {
      EXPECT_THAT(got, tmtest::ErrorHasText("role assignment needs exactly one of"));
      EXPECT_TRUE(c.a.Validate());
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
      EXPECT_OK(c.a.Validate());
    }
  }
  // The subtree form takes the role, user and project, and wraps the same project path in
  // OS-INHERIT and inherited_to_projects.
  EXPECT_EQ(SubtreeAssignmentSegments("r", "u", "p"),
            (Segments{"OS-INHERIT", "projects", "p", "users", "u", "roles", "r",
                      "inherited_to_projects"}));
}

}  // namespace
}  // namespace keystone
