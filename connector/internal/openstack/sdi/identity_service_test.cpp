/*
 * Tests the identity facade against a fake cluster: each test logs in through SdiEnv, seeds
 * KeystoneResources, calls the facades, then checks results, the requests the fake server recorded
 * and the logs. The fixture's helpers choose between a client with the connector's retries and one
 * whose operations run once. Tests that wait on a back-off run the operation on a thread and
 * advance the fake clock. The last two tests build their own environment to check metric names and
 * which failures carry a call stack.
 */
#include "connector/internal/openstack/sdi/identity_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/openstack/sdi/client.h"
#include "connector/internal/openstack/sdi/metrics.h"
#include "connector/internal/openstack/sdi/paging.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "pkg/core/stack.h"
#include "testing/clusterfake/keystone_resources.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace sdi {
namespace {

using clusterfake::KeystoneResources;
using nlohmann::json;

// The domain of the tests' objects: the service lists a domain's projects, users and groups
// to a token scoped to that domain only.
constexpr char kIdentityTestDomain[] = "d1";

// One fake environment and resource store per test. The helpers scope the login token to a domain
// because the fake service shows a domain's projects, users and groups only to a token of that
// domain.
class IdentityTest : public ::testing::Test {
 protected:
  // A client with the connector's retries, scoped to `domain`: refusals must still end after
  // one attempt.
  IdentityService Keystone(const std::string& domain = kIdentityTestDomain) {
    const Credentials creds = InDomain(domain);
    auto c = env.Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())}, &creds);
    EXPECT_OK(c);
    // A failed login is recorded by EXPECT_OK and yields a facade with no client, so the test
    // continues and its later expectations report the failure.
    return c.ok() ? c->IdentityService("", {}) : IdentityService();
  }
  // A client whose operations run once.
  IdentityService KeystoneOnce() {
    const Credentials creds = InDomain(kIdentityTestDomain);
    // No retry options: each operation makes one attempt, so an injected failure reaches the test
    // directly.
    auto c = env.Login({}, &creds);
    EXPECT_OK(c);
    return c.ok() ? c->IdentityService("", {}) : IdentityService();
  }
  Credentials InDomain(const std::string& domain) const {
    Credentials creds = env.DomainCredentials();
    creds.scope.domain_id = domain;
    return creds;
  }
  // Counts the requests the fake server recorded with this method and path over the whole test so
  // far.
  size_t Requests(std::string_view method, std::string_view path) const {
    return env.server.Requests(method, path).size();
  }

  tmtest::SdiEnv env;
  KeystoneResources res{env.keystone};
};

TEST_F(IdentityTest, ProjectLifeCycleWithTags) {
  IdentityService ks = Keystone();
  // Description and tags travel in the POST body; the body check below compares parsed JSON, so
  // key order does not matter.
  auto created = ks.Projects().Create(
      env.ctx, {.name = "tenant", .domain_id = "d1", .description = "t", .tags = {"zv-tenant"}});
  ASSERT_OK(created);
  EXPECT_FALSE(created->id.empty());
  EXPECT_EQ(created->tags, std::vector<std::string>{"zv-tenant"});
  EXPECT_TRUE(created->enabled);
  auto posted = env.server.Requests("POST", "/v3/projects");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0].body),
            json::parse(R"({"project":{"name":"tenant","domain_id":"d1","description":"t",
                                       "tags":["zv-tenant"]}})"));
  // Seeded after the create: one d1 project without the tag and one tagged project in d2, so the
  // tag list below must filter on both domain and tag.
  res.Add("projects", {{"name", "other"}, {"domain_id", "d1"}});
  res.Add("projects", {{"name", "elsewhere"}, {"domain_id", "d2"}, {"tags", {"zv-tenant"}}});

  auto got = ks.Projects().Get(env.ctx, created->id);
  ASSERT_OK(got);
  // Compared as keystone::Project because the sdi::Project adds the facade member, which stays out
  // of the comparison.
  EXPECT_EQ(static_cast<const keystone::Project&>(*got),
            static_cast<const keystone::Project&>(*created));

  auto tagged = ks.Projects().List(env.ctx, {.domain_id = "d1", .tags = {"zv-tenant"}});
  ASSERT_OK(tagged);
  ASSERT_EQ(tagged->size(), 1u);
  EXPECT_EQ((*tagged)[0].id, created->id);
  // A filter that matches nothing is an empty list, not an error.
  auto none = ks.Projects().List(env.ctx, {.name = "missing"});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  // A project of a list carries the facade: it reaches the same service.
  auto again = (*tagged)[0].service.Get(env.ctx, created->id);
  ASSERT_OK(again);

  // A project with sub-projects is refused as the service refuses it; the error text is one
  // line although the answer ends with a newline.
  auto child =
      ks.Projects().Create(env.ctx, {.name = "child", .domain_id = "d1", .parent_id = created->id});
  ASSERT_OK(child);
  // Refused with 403 while the child exists; deleting the child first lets the second delete of
  // the parent succeed.
  const core::Error not_leaf = ks.Projects().Delete(env.ctx, created->id);
  EXPECT_EQ(httperr::StatusOf(Cause(not_leaf)), 403);
  EXPECT_THAT(not_leaf.text(), ::testing::EndsWith("subtree.\",\"title\":\"Forbidden\"}}"));
  ASSERT_OK(ks.Projects().Delete(env.ctx, child->id));

  ASSERT_OK(ks.Projects().Delete(env.ctx, created->id));
  auto gone = ks.Projects().Get(env.ctx, created->id);
  // After the delete, both a get and a repeated delete report the service's 404 through Cause.
  EXPECT_EQ(httperr::StatusOf(Cause(gone.error())), 404);
  EXPECT_EQ(httperr::StatusOf(Cause(ks.Projects().Delete(env.ctx, created->id))), 404);
  // The name "other" is already taken in d1 by the seeded project, so this create gets 409.
  auto dup = ks.Projects().Create(env.ctx, {.name = "other", .domain_id = "d1"});
  EXPECT_EQ(httperr::StatusOf(Cause(dup.error())), 409);
  // Refusals are not retried.
  EXPECT_EQ(Requests("GET", "/v3/projects/" + created->id), 3u);
  EXPECT_EQ(Requests("DELETE", "/v3/projects/" + created->id), 3u);
  EXPECT_EQ(Requests("POST", "/v3/projects"), 3u);
  EXPECT_FALSE(env.logs.Has("", "unsuccessful attempt will be retried"));
}

TEST_F(IdentityTest, ListsFollowEveryPageInServerOrder) {
  // Five groups in d1 with a page size of 2 need three pages (2, 2, 1); the d2 group checks that
  // the domain filter holds on every page, and ids must come back in the order they were added.
  env.keystone.SetPageSize(2);
  std::vector<std::string> want;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    want.push_back(res.Add("groups", {{"name", name}, {"domain_id", "d1"}}));
  }
  res.Add("groups", {{"name", "f"}, {"domain_id", "d2"}});
  auto groups = Keystone().Groups().List(env.ctx, {.domain_id = "d1"});
  ASSERT_OK(groups);
  std::vector<std::string> ids;
  for (const Group& g : *groups) ids.push_back(g.id);
  EXPECT_EQ(ids, want);
  auto pages = env.server.Requests("GET", "/v3/groups");
  ASSERT_EQ(pages.size(), 3u);
  // The first page carries only the filter; the later ones follow the server's next links.
  EXPECT_EQ(pages[0].query, "domain_id=d1");
  // The next links keep the filter.
  EXPECT_THAT(pages[2].query, ::testing::HasSubstr("domain_id=d1"));
}

TEST_F(IdentityTest, AListCutAtTheServicesListLimitIsAnErrorNeverAPartialList) {
  // A look for one tenant's project by its tag that got a cut list would miss it and make a
  // duplicate; so would a user or group list of a domain.
  IdentityService ks = Keystone();
  // Six matching resources of each kind against a list_limit of 5 make every list cut; raising the
  // limit to 6 lets the same list pass.
  const std::string tag = "external:tenant:uuid:t1";
  for (int i = 0; i < 6; ++i) {
    res.Add("projects", {{"name", "p" + std::to_string(i)}, {"domain_id", "d1"}, {"tags", {tag}}});
    res.Add("users", {{"name", "u" + std::to_string(i)}, {"domain_id", "d1"}});
    res.Add("groups", {{"name", "g" + std::to_string(i)}, {"domain_id", "d1"}});
  }
  struct Case {
    const char* path;
    std::function<core::Error()> list;
  };
  const Case cases[] = {
      {"/v3/projects", [&] { return ks.Projects().List(env.ctx, {.tags = {tag}}).error(); }},
      {"/v3/users", [&] { return ks.Users().List(env.ctx, {.domain_id = "d1"}).error(); }},
      {"/v3/groups", [&] { return ks.Groups().List(env.ctx, {.domain_id = "d1"}).error(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Set again for each case because the previous case ended with the limit at 6.
    env.keystone.SetListLimit(5);
    core::Error err = c.list();
    EXPECT_THAT(err, tmtest::ErrorIs(kListTruncated));
    EXPECT_THAT(err,
                tmtest::ErrorHasText("the identity service truncated the list at its list_limit"));
    // The same request gets the same cut list: it is not repeated.
    EXPECT_EQ(Requests("GET", c.path), 1u);
    env.keystone.SetListLimit(6);
    EXPECT_OK(c.list());
  }
  EXPECT_FALSE(env.logs.Has("", "unsuccessful attempt will be retried"));
}

TEST_F(IdentityTest, AListThatFailsOnALaterPageStartsAgainFromTheFirst) {
  IdentityService ks = Keystone();
  env.keystone.SetPageSize(2);
  for (const char* name : {"a", "b", "c"}) res.Add("domains", {{"name", name}});
  // The first attempt gets a first page from elsewhere, then a server error for the second.
  const json stale = {{"domains", {{{"id", "x1"}, {"name", "x"}}, {{"id", "x2"}, {"name", "y"}}}},
                      {"links", {{"next", env.keystone.InternalBase() + "/v3/domains?page=2"}}}};
  env.keystone.Inject("GET", "/v3/domains",
                      {httpfake::Reply::Json(200, stale.dump()), httpfake::Reply::Status(503)});
  core::Result<std::vector<Domain>> got = core::New("not run");
  // Timers already pending before the operation, so the wait below can tell when the back-off has
  // armed its own.
  const size_t timers = env.clock.Pending();
  // On its own thread because the back-off waits on the fake clock until the test advances it.
  std::thread op([&] { got = ks.Domains().List(env.ctx, {}); });
  env.clock.BlockUntil(timers + 1);  // the back-off's wait
  // Advancing one second releases the back-off's wait so the second attempt runs.
  env.clock.Advance(std::chrono::seconds(1));
  op.join();
  ASSERT_OK(got);
  std::vector<std::string> names;
  for (const Domain& d : *got) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  // Four GETs: the injected stale page and the 503 in the first attempt, then two real pages in
  // the second. Names x and y are absent because the repeat starts over rather than appending.
  EXPECT_EQ(env.server.Requests("GET", "/v3/domains").size(), 4u);
}

TEST_F(IdentityTest, EveryResourceKindRoundTrips) {
  IdentityService ks = Keystone();
  // Created disabled so that the final delete of the domain is accepted.
  auto domain = ks.Domains().Create(env.ctx, {.name = "zv", .enabled = false});
  ASSERT_OK(domain);
  EXPECT_FALSE(domain->enabled);
  auto domains = ks.Domains().List(env.ctx, {.name = "zv"});
  ASSERT_OK(domains);
  ASSERT_EQ(domains->size(), 1u);
  ASSERT_OK(ks.Domains().Get(env.ctx, domain->id));

  auto user = ks.Users().Create(
      env.ctx, {.name = "svc", .domain_id = domain->id, .password = core::Secret("s3cret")});
  ASSERT_OK(user);
  EXPECT_EQ(json::parse(env.server.Requests("POST", "/v3/users")[0].body)["user"]["password"],
            "s3cret");
  // The domain's users are listed to a token of that domain.
  auto users = Keystone(domain->id).Users().List(env.ctx, {.domain_id = domain->id, .name = "svc"});
  ASSERT_OK(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].id, user->id);
  ASSERT_OK(ks.Users().Get(env.ctx, user->id));

  auto group = ks.Groups().Create(env.ctx, {.name = "admins", .domain_id = domain->id});
  ASSERT_OK(group);
  auto fetched = ks.Groups().Get(env.ctx, group->id);
  ASSERT_OK(fetched);
  EXPECT_EQ(fetched->name, "admins");

  // Same name for a global role and one owned by the new domain: the name filter returns only the
  // global role, the domain filter only the local one.
  res.Add("roles", {{"id", "r-global"}, {"name", "member"}});
  res.Add("roles", {{"id", "r-local"}, {"name", "member"}, {"domain_id", domain->id}});
  auto global = ks.Roles().List(env.ctx, {.name = "member"});
  ASSERT_OK(global);
  ASSERT_EQ(global->size(), 1u);
  EXPECT_EQ((*global)[0].id, "r-global");
  auto local = ks.Roles().List(env.ctx, {.domain_id = domain->id});
  ASSERT_OK(local);
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ((*local)[0].id, "r-local");

  ASSERT_OK(ks.Roles().Delete(env.ctx, "r-local"));
  ASSERT_OK(ks.Groups().Delete(env.ctx, group->id));
  ASSERT_OK(ks.Users().Delete(env.ctx, user->id));
  ASSERT_OK(ks.Domains().Delete(env.ctx, domain->id));  // disabled: the service lets it go
  EXPECT_EQ(res.Count("domains"), 0u);
  EXPECT_EQ(res.Count("users"), 0u);
  EXPECT_EQ(res.Count("groups"), 0u);
  // One role is left: r-global, which is never deleted.
  EXPECT_EQ(res.Count("roles"), 1u);
}

TEST_F(IdentityTest, CreateRecordsWithoutNameSendNothing) {
  IdentityService ks = Keystone();
  // Counted before the calls: none of the four nameless creates may reach the server.
  const size_t before = env.server.Requests().size();
  EXPECT_THAT(ks.Projects().Create(env.ctx, {.domain_id = "d1"}),
              tmtest::ErrorHasText("project name is required"));
  EXPECT_THAT(ks.Users().Create(env.ctx, {.domain_id = "d1"}),
              tmtest::ErrorHasText("user name is required"));
  EXPECT_THAT(ks.Domains().Create(env.ctx, {}), tmtest::ErrorHasText("domain name is required"));
  EXPECT_THAT(ks.Groups().Create(env.ctx, {}), tmtest::ErrorHasText("group name is required"));
  EXPECT_EQ(env.server.Requests().size(), before);
}

TEST_F(IdentityTest, AssignmentsAndTheirValidation) {
  IdentityService ks = Keystone();
  // Seeded directly in the fake store; only the roles are listed through the facade, to get a Role
  // that carries it.
  const std::string d = res.Add("domains", {{"name", "zv"}});
  const std::string p = res.Add("projects", {{"name", "t"}, {"domain_id", d}});
  const std::string u = res.Add("users", {{"name", "svc"}, {"domain_id", d}});
  const std::string g = res.Add("groups", {{"name", "admins"}, {"domain_id", d}});
  res.Add("roles", {{"id", "r-admin"}, {"name", "admin"}});
  auto roles = ks.Roles().List(env.ctx, {.name = "admin"});
  ASSERT_OK(roles);
  ASSERT_EQ(roles->size(), 1u);
  const Role& admin = (*roles)[0];

  // A listed Role assigns itself through the facade it carries, using its own id as the role.
  ASSERT_OK(admin.Assign(env.ctx, {.user_id = u, .project_id = p}));
  ASSERT_OK(admin.AssignToSubtreeProject(env.ctx, u, p));
  ASSERT_OK(ks.Groups().AssignProjectRole(env.ctx, "r-admin", {.group_id = g, .domain_id = d}));
  ASSERT_OK(ks.Groups().AssignProjectRole(env.ctx, "r-admin", {.group_id = g, .project_id = p}));
  // Revokes the group's project assignment just made, so three assignments remain below.
  ASSERT_OK(ks.Groups().RevokeProjectRole(env.ctx, "r-admin", {.group_id = g, .project_id = p}));
  using A = KeystoneResources::Assignment;
  // In creation order: the direct user assignment, the subtree one (the entry marked true), and
  // the group's domain assignment.
  EXPECT_THAT(res.Assignments(),
              ::testing::ElementsAre(A{"projects", p, "users", u, "r-admin", false},
                                     A{"projects", p, "users", u, "r-admin", true},
                                     A{"domains", d, "groups", g, "r-admin", false}));
  EXPECT_EQ(Requests("PUT", "/v3/projects/" + p + "/users/" + u + "/roles/r-admin"), 1u);
  EXPECT_EQ(Requests("PUT", "/v3/OS-INHERIT/projects/" + p + "/users/" + u +
                                "/roles/r-admin/inherited_to_projects"),
            1u);
  // Revoking what is not assigned is the service's 404; assigning a missing role its 404.
  EXPECT_EQ(httperr::StatusOf(Cause(ks.Groups().RevokeProjectRole(
                env.ctx, "r-admin", {.group_id = g, .project_id = p}))),
            404);
  EXPECT_EQ(httperr::StatusOf(
                Cause(ks.Roles().Assign(env.ctx, "r-none", {.user_id = u, .project_id = p}))),
            404);

  const size_t before = env.server.Requests().size();
  // Each breaks the one-actor, one-target rule: two actors, no target, no actor, two targets.
  const keystone::RoleAssignment invalid[] = {
      {.user_id = u, .group_id = g, .project_id = p},
      {.user_id = u},
      {.project_id = p},
      {.group_id = g, .project_id = p, .domain_id = d},
  };
  for (const keystone::RoleAssignment& a : invalid) {
    EXPECT_THAT(ks.Roles().Assign(env.ctx, "r-admin", a),
                tmtest::ErrorHasText("role assignment needs exactly one of"));
    EXPECT_THAT(ks.Groups().AssignProjectRole(env.ctx, "r-admin", a),
                tmtest::ErrorHasText("role assignment needs exactly one of"));
    EXPECT_THAT(ks.Groups().RevokeProjectRole(env.ctx, "r-admin", a),
                tmtest::ErrorHasText("role assignment needs exactly one of"));
  }
  EXPECT_EQ(env.server.Requests().size(), before);
}

// The validation of the client's own token names that token as its subject, and a repeat after
// a re-authentication names the new one: the identity service then tells who the client is.
TEST_F(IdentityTest, OwnTokenIsTheSubjectOfItsValidation) {
  // A client with one attempt: the repeat after the revoked token comes from re-authentication,
  // not from retries.
  IdentityService ks = KeystoneOnce();
  auto validate = [&] {
    std::string user;
    core::Error err = ks.ServiceClient(env.ctx, [&](const ServiceClient& sc) -> core::Error {
      Call call = Call::Get({"auth", "tokens"});
      // Sends the client's own token as the subject, so each validation names the token of its
      // attempt.
      call.subject_is_own_token = true;
      auto body = sc.DoJSON(call);
      if (!body.ok()) return body.error();
      user = (*body)["token"]["user"]["id"].get<std::string>();
      return {};
    });
    EXPECT_OK(err);
    return user;
  };
  EXPECT_EQ(validate(), clusterfake::Keystone::User().id);
  // The next validation is refused with the old token; the client re-authenticates and repeats it
  // with a new one, which still belongs to the same user.
  env.keystone.RevokeTokens();
  EXPECT_EQ(validate(), clusterfake::Keystone::User().id);

  auto sent = env.server.Requests("GET", "/v3/auth/tokens");
  ASSERT_EQ(sent.size(), 3u);  // the second was refused with the revoked token, then repeated
  for (const auto& r : sent) {
    EXPECT_EQ(r.headers.Get("X-Subject-Token"), r.headers.Get("X-Auth-Token"));
  }
  // The repeat carries a fresh token, so its subject differs from the first request's.
  EXPECT_NE(sent[2].headers.Get("X-Subject-Token"), sent[0].headers.Get("X-Subject-Token"));
}

TEST_F(IdentityTest, SubtreeAssignmentAcceptsOnly204) {
  IdentityService ks = KeystoneOnce();
  const std::string path = "/v3/OS-INHERIT/projects/p/users/u/roles/r/inherited_to_projects";
  // 200 and 201 are HTTP successes but are not in the accepted list of 204 alone, so each comes
  // back as a status error holding that code.
  for (int status : {200, 201}) {
    env.keystone.Inject("PUT", path, {httpfake::Reply::Status(status)});
    core::Error err = ks.Roles().AssignToSubtreeProject(env.ctx, "r", "u", "p");
    EXPECT_EQ(httperr::StatusOf(Cause(err)), status);
  }
}

TEST_F(IdentityTest, IdsInPathsStayOneSegment) {
  IdentityService ks = Keystone();
  // Ids containing '/', '?', '#' and a space must each stay one escaped segment; Requests finds
  // them by the decoded path while target shows the escaped form that was sent.
  res.Add("projects", {{"id", "a/b?c"}, {"name", "odd"}});
  auto got = ks.Projects().Get(env.ctx, "a/b?c");
  ASSERT_OK(got);
  EXPECT_EQ(got->name, "odd");
  EXPECT_EQ(env.server.Requests("GET", "/v3/projects/a/b?c")[0].target, "/v3/projects/a%2Fb%3Fc");
  res.Add("users", {{"id", "u#1"}, {"name", "u"}});
  res.Add("roles", {{"id", "r 1"}, {"name", "r"}});
  ASSERT_OK(ks.Roles().Assign(env.ctx, "r 1", {.user_id = "u#1", .project_id = "a/b?c"}));
  EXPECT_EQ(env.server.Requests("PUT", "/v3/projects/a/b?c/users/u#1/roles/r 1")[0].target,
            "/v3/projects/a%2Fb%3Fc/users/u%231/roles/r%201");

  // An id that cannot be one segment fails at once: no request, no retry.
  const size_t before = env.server.Requests().size();
  // These ids cannot be one path segment even when escaped, so each call fails before the runner
  // and nothing is sent.
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_THAT(ks.Projects().Get(env.ctx, bad), tmtest::ErrorHasText("invalid path segment"));
    EXPECT_THAT(ks.Users().Delete(env.ctx, bad), tmtest::ErrorHasText("invalid path segment"));
    EXPECT_THAT(ks.Roles().AssignToSubtreeProject(env.ctx, "r 1", "u#1", bad),
                tmtest::ErrorHasText("invalid path segment"));
    EXPECT_THAT(ks.Groups().RevokeProjectRole(env.ctx, bad, {.group_id = "g", .domain_id = "d"}),
                tmtest::ErrorHasText("invalid path segment"));
  }
  EXPECT_EQ(env.server.Requests().size(), before);
}

TEST_F(IdentityTest, AnswersWithoutTheObjectAreErrors) {
  IdentityService ks = KeystoneOnce();
  // A 201 whose body lacks the "project" member is a decode error, not an empty project.
  env.keystone.Inject("POST", "/v3/projects", {httpfake::Reply::Json(201, R"({"other":{}})")});
  EXPECT_THAT(ks.Projects().Create(env.ctx, {.name = "x"}),
              tmtest::ErrorHasText(R"(failed to decode "project" of the answer: missing)"));
  env.keystone.Inject("GET", "/v3/users/u1",
                      {httpfake::Reply::Json(200, R"({"user":{"id":"u1","enabled":"yes"}})")});
  EXPECT_THAT(ks.Users().Get(env.ctx, "u1"), tmtest::ErrorHasText(R"(failed to decode "user")"));
}

TEST_F(IdentityTest, FindEndpointTakesTheFirstServiceOfTheType) {
  IdentityService ks = KeystoneOnce();
  // The fake's catalog has the identity service svc-identity, whose public endpoint is the fake's
  // public base.
  auto ep = ks.FindEndpoint(env.ctx, "identity", "public");
  ASSERT_OK(ep);
  EXPECT_EQ(ep->url, env.keystone.PublicBase() + "/v3");
  EXPECT_EQ(env.server.Requests("GET", "/v3/endpoints")[0].query,
            "interface=public&service_id=svc-identity");

  // Two network services: net-1 has only an internal endpoint and net-2 only a public one, so a
  // public search fails because only net-1, the first, is examined.
  res.Add("services", {{"id", "net-1"}, {"type", "network"}});
  res.Add("services", {{"id", "net-2"}, {"type", "network"}});
  res.Add("endpoints", {{"interface", "internal"}, {"service_id", "net-1"}, {"url", "http://n1"}});
  res.Add("endpoints", {{"interface", "public"}, {"service_id", "net-2"}, {"url", "http://n2"}});
  auto internal = ks.FindEndpoint(env.ctx, "network", "internal");
  ASSERT_OK(internal);
  EXPECT_EQ(internal->url, "http://n1");
  // Only the first service of the type is examined.
  EXPECT_THAT(ks.FindEndpoint(env.ctx, "network", "public"),
              tmtest::ErrorHasText(R"(no public endpoint found for service "network")"));
  EXPECT_THAT(ks.FindEndpoint(env.ctx, "dns", "public"),
              tmtest::ErrorHasText(R"(no service found with type "dns")"));
  // Each injected reply fails one catalog list, and the error names the step that failed.
  env.keystone.Inject("GET", "/v3/services", {httpfake::Reply::Status(500)});
  EXPECT_THAT(ks.FindEndpoint(env.ctx, "identity", "public"),
              tmtest::ErrorHasText("listing catalog services: "));
  env.keystone.Inject("GET", "/v3/endpoints", {httpfake::Reply::Status(403)});
  EXPECT_THAT(ks.FindEndpoint(env.ctx, "identity", "public"),
              tmtest::ErrorHasText("listing catalog endpoints: "));
}

TEST_F(IdentityTest, ServiceClientRunsTheFunctionOncePerAttempt) {
  IdentityService ks = Keystone();
  // The first GET gets the injected 503 and the routed handler answers the second with an empty
  // list, so fn runs twice and the operation succeeds.
  env.keystone.Inject("GET", "/v3/role_assignments", {httpfake::Reply::Status(503)});
  env.keystone.Route("GET", "/v3/role_assignments", [](server::Request&) {
    return clusterfake::Keystone::Json(200, {{"role_assignments", json::array()}});
  });
  // Atomic because fn runs on the operation's thread while the test reads the count after join.
  std::atomic<int> calls{0};
  core::Error err = core::New("not run");
  const size_t timers = env.clock.Pending();  // the token-reset worker's
  std::thread op([&] {
    err = ks.ServiceClient(env.ctx, [&](const ServiceClient& client) {
      ++calls;
      return client.Do(Call::Get({"role_assignments"})).error();
    });
  });
  env.clock.BlockUntil(timers + 1);  // the back-off's wait
  env.clock.Advance(std::chrono::seconds(1));
  op.join();
  EXPECT_OK(err);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(env.logs.Has("", "unsuccessful attempt will be retried"));
}

// Every identity operation is counted in the HTTP metrics under its own name.
TEST(IdentityOperations, RequestsAreCountedUnderTheOperationsName) {
  tmtest::SdiEnv env;
  KeystoneResources res(env.keystone);
  const std::string d = res.Add("domains", {{"name", "zv"}, {"enabled", false}});
  const std::string p = res.Add("projects", {{"name", "t"}, {"domain_id", d}});
  const std::string u = res.Add("users", {{"name", "svc"}, {"domain_id", d}});
  const std::string g = res.Add("groups", {{"name", "admins"}, {"domain_id", d}});
  const std::string r = res.Add("roles", {{"name", "admin"}});
  auto metrics = NewMetrics("");
  auto url = urlx::Parse(env.keystone.AuthURL());
  ASSERT_OK(url);
  // An HTTP client built with the metrics middleware, so each request is counted under the
  // operation name the runner passes down.
  httpc::Client http = httpcx::ClientBuilder(clocking::Real())
                           .WithNoRepeat()
                           .WithMetrics(NewMetricsMiddleware(metrics))
                           .Build();
  auto c = Authenticate(env.ctx, *url, http, env.DomainCredentials(),
                        {WithOperationMetrics(metrics), WithClock(&env.clock)});
  ASSERT_OK(c);
  env.closers.push_back(c->close);
  const IdentityService ks = c->client.IdentityService("", {});
  const core::Context& ctx = env.ctx;
  const keystone::RoleAssignment user_on_project{.user_id = u, .project_id = p};
  const keystone::RoleAssignment group_on_project{.group_id = g, .project_id = p};
  // Run in order: creates, gets, lists and assignments first, then the deletes, with the domain
  // (seeded disabled) last, so every call can succeed.
  struct Case {
    const char* name;
    const char* method;
    std::function<core::Error()> call;
  } cases[] = {
      {"projects.create", "POST", [&] { return ks.Projects().Create(ctx, {.name = "n"}).error(); }},
      {"projects.get", "GET", [&] { return ks.Projects().Get(ctx, p).error(); }},
      {"projects.list", "GET", [&] { return ks.Projects().List(ctx, {}).error(); }},
      {"users.list", "GET", [&] { return ks.Users().List(ctx, {}).error(); }},
      {"users.get", "GET", [&] { return ks.Users().Get(ctx, u).error(); }},
      {"users.create", "POST", [&] { return ks.Users().Create(ctx, {.name = "n"}).error(); }},
      {"roles.list", "GET", [&] { return ks.Roles().List(ctx, {}).error(); }},
      {"roles.assign", "PUT", [&] { return ks.Roles().Assign(ctx, r, user_on_project); }},
      {"roles.assign-to-subtree", "PUT",
       [&] { return ks.Roles().AssignToSubtreeProject(ctx, r, u, p); }},
      {"domains.create", "POST", [&] { return ks.Domains().Create(ctx, {.name = "n"}).error(); }},
      {"domains.list", "GET", [&] { return ks.Domains().List(ctx, {}).error(); }},
      {"domains.get", "GET", [&] { return ks.Domains().Get(ctx, d).error(); }},
      {"groups.create", "POST", [&] { return ks.Groups().Create(ctx, {.name = "n"}).error(); }},
      {"groups.get", "GET", [&] { return ks.Groups().Get(ctx, g).error(); }},
      {"groups.list", "GET", [&] { return ks.Groups().List(ctx, {}).error(); }},
      {"groups.assign-project-role", "PUT",
       [&] { return ks.Groups().AssignProjectRole(ctx, r, group_on_project); }},
      {"groups.revoke-project-role", "DELETE",
       [&] { return ks.Groups().RevokeProjectRole(ctx, r, group_on_project); }},
      {"catalog-services.list", "GET", [&] { return ks.CatalogServices().List(ctx, {}).error(); }},
      {"catalog-endpoints.list", "GET",
       [&] { return ks.CatalogEndpoints().List(ctx, {}).error(); }},
      {"service-client", "GET",
       [&] {
         return ks.ServiceClient(ctx, [&](const ServiceClient& sc) {
           return sc.Do(Call::Get({"projects", p})).error();
         });
       }},
      {"projects.delete", "DELETE", [&] { return ks.Projects().Delete(ctx, p); }},
      {"users.delete", "DELETE", [&] { return ks.Users().Delete(ctx, u); }},
      {"roles.delete", "DELETE", [&] { return ks.Roles().Delete(ctx, r); }},
      {"groups.delete", "DELETE", [&] { return ks.Groups().Delete(ctx, g); }},
      {"domains.delete", "DELETE", [&] { return ks.Domains().Delete(ctx, d); }},
  };
  for (const Case& c : cases) EXPECT_OK(c.call()) << c.name;
  // Each operation name must appear as the endpoint label with its method, and the group label is
  // "*" for every one.
  const std::string text = prometheus::TextSerializer().Serialize(metrics->Collect());
  for (const Case& c : cases) {
    EXPECT_THAT(text, ::testing::HasSubstr("endpoint=\"" + std::string(c.name) +
                                           "\",group=\"*\",method=\"" + c.method + "\""))
        << c.name;
  }
}

// Create, get, list and subtree failures carry the call stack of the failure; the others are
// the request's error as it is. Either way the status stays recognisable.
TEST(IdentityOperations, WhichFailuresCarryTheirStack) {
  tmtest::SdiEnv env;
  KeystoneResources res(env.keystone);
  auto c = env.Login();
  ASSERT_OK(c);
  const IdentityService ks = c->IdentityService("", {});
  // The taken name makes the create fail with 409; the other cases use ids or roles that do not
  // exist, so each fails with a status of 404 or above.
  res.Add("projects", {{"name", "taken"}});
  struct Case {
    const char* what;
    core::Error err;
    bool stack;
  } cases[] = {
      {"create", ks.Projects().Create(env.ctx, {.name = "taken"}).error(), true},
      {"get", ks.Groups().Get(env.ctx, "none").error(), true},
      {"subtree", ks.Roles().AssignToSubtreeProject(env.ctx, "r", "u", "p"), true},
      {"delete", ks.Users().Delete(env.ctx, "none"), false},
      {"assign", ks.Roles().Assign(env.ctx, "r", {.user_id = "u", .project_id = "p"}), false},
      {"revoke", ks.Groups().RevokeProjectRole(env.ctx, "r", {.group_id = "g", .domain_id = "d"}),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_GE(httperr::StatusOf(Cause(c.err)), 404) << c.what;
    // Stack presence follows the runner: object, list and subtree failures go through WithStack,
    // while delete, assign and revoke return the request's error as it is.
    EXPECT_EQ(core::As<core::StackCarrier>(c.err) != nullptr, c.stack) << c.what;
  }
  env.keystone.Inject("GET", "/v3/domains", {httpfake::Reply::Status(403)});
  // A list refused with 403 carries the stack as well.
  EXPECT_NE(core::As<core::StackCarrier>(ks.Domains().List(env.ctx, {}).error()), nullptr);
}

}  // namespace
}  // namespace sdi
