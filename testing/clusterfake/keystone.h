// Keystone: the cluster's identity service (Identity API v3) served by an httpfake::Server.
// This base issues tokens and checks them; the resource routes (projects, users, roles,
// groups, domains, assignments) are added on top of it with Route and Page.
//
//   httpfake::Server server;
//   clusterfake::Keystone keystone(server, &clock);         // POST /v3/auth/tokens
//   keystone.SetTokenLife(std::chrono::hours(1));
//   keystone.Route("GET", "/v3/projects/{id}", [&](server::Request& r) { ... });
//   keystone.Inject("GET", "/v3/projects/p1", {httpfake::Reply::Status(503)});
//   ... log in against keystone.AuthURL() ...
//   EXPECT_EQ(keystone.TokenRequests(), 1u);
//
// Tokens: the password of the configured user (SetUser) gets a token ("tok-<n>") with the
// set life on the fake's clock, its times written as the service writes them
// ("2015-11-07T02:58:43.578887Z"). The answer of a scoped token (domain, project or system)
// carries the roles and the catalog (the identity service and the services added with
// AddService, each with an "internal" endpoint on 127.0.0.1 and a "public" one on localhost,
// both served by the same server); as the service does, an unscoped token's answer carries
// neither, and a path with a project placeholder ("/volume/v3/%(project_id)s") names the
// token's project, its endpoints left out of a token without a project. Error answers end
// with a newline, as the service's do. Keystone is the stateful-fake base of its server
// (stateful_fake.h): a route added with Route answers 401 unless the request carries a valid
// X-Auth-Token; replies injected with Inject answer the next requests of their method and path
// before anything else, the token requests too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/clocking/clock.h"
#include "pkg/http/server/handler.h"
#include "testing/clusterfake/stateful_fake.h"
#include "testing/httpfake/fake_server.h"

namespace clusterfake {

class Keystone : public StatefulFake {
 public:
  struct User {
    std::string id = "u-admin";
    std::string name = "admin";
    std::string password = "admin-password";
    std::string domain_id = "d-default";
    std::string domain_name = "Default";
  };

  // `clock` (the real clock when null) dates the tokens; it must outlive the fake.
  explicit Keystone(httpfake::Server& server, clocking::Clock* clock = nullptr);

  // "http://127.0.0.1:<port>/v3".
  std::string AuthURL() const;
  // The base of the internal and the public endpoints: "http://127.0.0.1:<port>" and
  // "http://localhost:<port>".
  std::string InternalBase() const;
  std::string PublicBase() const;

  void SetUser(User user);
  void SetTokenLife(std::chrono::nanoseconds life);
  // Token answers wait this long (real time), so that concurrent requests overlap.
  void SetTokenDelay(std::chrono::milliseconds delay);
  // A catalog service of `type` whose endpoints are InternalBase() + path and PublicBase() +
  // path; `interfaces` limits the endpoints given ("internal", "public").
  void AddService(const std::string& type, const std::string& name, const std::string& path,
                  std::vector<std::string> interfaces = {"internal", "public"});

  // The service of `type` is reached at `base` ("http://127.0.0.1:<port>") instead of this
  // server, for both interfaces (a front that a fake puts before its routes).
  void SetServiceBase(const std::string& type, std::string base);
  // The service of `type` has endpoints in the catalog of a project-scoped token only, as a
  // deployment whose endpoints are the project's (block storage): a domain- or system-scoped
  // token lists the service without endpoints.
  void SetServiceProjectOnly(const std::string& type);

  // Decides a project-scoped login of user `user_id`: the project the scope names ({"id"}, or
  // {"name", "domain": {"id"|"name"}}) as {"id", "name", "domain": {"id", "name"}}, or none when
  // the project is unknown or the user holds no role on it; the login is then refused (401), as
  // the service refuses it. Without a check every project scope is granted.
  using ProjectScopeCheck = std::function<std::optional<nlohmann::json>(
      const std::string& user_id, const nlohmann::json& project_scope)>;
  void SetProjectScopeCheck(ProjectScopeCheck check);
  // Whether `token` was issued, is not revoked and has not expired.
  bool TokenValid(const std::string& token) const;

  // Every token issued so far is refused from now on (as after a token expired early).
  void RevokeTokens();
  // Refused requests (401 for a revoked or unknown token) are held until `n` of them have
  // arrived (at most 5 s), so that a test can make refusals overlap.
  void HoldRefusals(size_t n);

  // Lists answered in pages of `n` items (0: one page, as the service answers); see Page. The
  // service itself does not page (it ignores "limit" and its next link is null): a page size
  // serves the tests of the client's generic paging only.
  void SetPageSize(size_t n);
  // The service's list_limit (0: none): a list of more items answers the first `n`, marked
  // "truncated": true, without a next link.
  void SetListLimit(size_t n);
  // The answer to a list request: the items of the page that the request's "page" parameter
  // names (from 1), under `items_key`, with links {"self", "previous", "next"} as the Identity
  // API writes them (absolute URLs, null when there is none).
  server::Response Page(const server::Request& req, const std::string& items_key,
                        const nlohmann::json& items) const;

  // Token requests received, answered or not, and their bodies.
  size_t TokenRequests() const;
  std::vector<std::string> TokenRequestBodies() const;
  // Tokens issued, in order.
  std::vector<std::string> Issued() const;
  // True when `token` is issued, not revoked and not expired.
  bool Valid(const std::string& token) const;

  // What a token was issued for: the project of a project-scoped token, the domain of a
  // domain-scoped one (both empty for another scope or an unknown token). The other services
  // act for that project; a token without one names none.
  struct TokenScope {
    std::string project_id;
    std::string domain_id;
  };
  TokenScope ScopeOf(const std::string& token) const;

  // The token route (kept in the log: Log("POST", kTokenPath)).
  static constexpr const char* kTokenPath = "/v3/auth/tokens";

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace clusterfake
