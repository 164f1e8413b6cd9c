/*
 * Builds, for each scope, a token getter that posts the registration's OAuth client credentials to
 * the identity provider's token endpoint under the datacenter URL, and passes the issued token to
 * a callback. NewAgentScopingGetter parses the URL once and shares one immutable Resource among
 * the getters of every scope. Each scope's getter wraps the single request in layers: retrying,
 * then issue logging, caching and named logging. Errors from the scope check, the scope string or
 * the request become the getter's error.
 */
#include "pkg/token/agent_scoping_getter.h"

#include <memory>
#include <stdexcept>

#include "pkg/token/caching.h"
#include "pkg/token/retrying.h"
#include "pkg/token/token_request.h"
#include "pkg/token/trim_signature.h"
#include "pkg/urlx/url.h"

namespace token {
namespace {

struct Resource {
  urlx::URL url;
  httpc::Client client;
  std::string id;
  core::Secret secret;
  std::string prefix;
};

// One issue: the scope checked, one token request, the function called with the token.
Getter IssueGetter(std::shared_ptr<const Resource> res, Scope scope) {
  return [res = std::move(res), scope = std::move(scope)](
             const core::Context& ctx, const logcore::Logger&, const Fn& fn) -> core::Error {
    if (scope.type != "root" && scope.type != "tenant" && scope.type != "login") {
      return core::New("not implemented");
    }
    auto scope_string = ScopeString(scope);
    if (!scope_string.ok()) return scope_string.error();
    TokenRequest req{res->id, res->secret,
                     scope_string->empty() ? std::string() : res->prefix + *scope_string};
    auto tok = RequestToken(ctx, res->client, res->url, req);
    if (!tok.ok()) return tok.error();
    return fn(*tok);
  };
}

Getter WithIssueLogging(Getter getter) {
  return [getter = std::move(getter)](const core::Context& ctx, const logcore::Logger& log,
                                      const Fn& fn) -> core::Error {
    log.Info("issue agent token");
    core::Error err = getter(ctx, log, [&](const core::Secret& tok) {
      log.Info("agent token issued", {logcore::Str("token", ForLog(tok.Reveal()))});
      return fn(tok);
    });
    if (!err) return {};
    // Errors for which IsContextEnd holds are logged at info, as an interruption, not as a
    // failure.
    if (IsContextEnd(ctx, err)) {
      log.Info("agent token issuing interrupted");
    } else {
      log.Error("failed to issue agent token", {logcore::Err(err)});
    }
    return err;
  };
}

}  // namespace

core::Result<ScopingGetter> NewAgentScopingGetter(const AgentP& p) {
  auto url = urlx::ParseRequestURI(p.dc);
  if (!url.ok()) return url.error();
  auto res = std::make_shared<const Resource>(
      Resource{*url, p.client, p.id, p.secret, NamespacePrefix(p.domain)});
  // This check runs after the URL parse, so a bad URL is still returned as an error when the clock
  // is null.
  if (p.clock == nullptr) throw std::logic_error("token: agent scoping getter without a clock");
  clocking::Clock* clock = p.clock;
  return ScopingGetter([res, clock](const Scope& scope) {
    // Retrying wraps only the bare issue, so each try is one request. Caching sits outside issue
    // logging, so a cached token is served without logging an issue.
    Getter issue = WithRetrying(IssueGetter(res, scope), clock);
    return WithNamedLogging(WithCaching(WithIssueLogging(std::move(issue))), "token");
  });
}

}  // namespace token
