#include "connector/internal/unit/ctrlapiunit/controller/user_info_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "connector/internal/events/events.h"
#include "connector/internal/openstack/sdi/service_client.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "pkg/clients/authorized_http_client/authorized_http_client.h"
#include "pkg/clients/endpointmetrics/endpointmetrics.h"
#include "pkg/eventbus/bus.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/korvane/token_provider/token_provider.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"

namespace controller {
namespace {

// The trusted issuers and the accepted audiences of the registrations: a registration without
// an OIDC client id adds no audience (its issuer alone accepts nothing).
struct parserInputs {
  std::vector<idp_token::TrustedIssuer> issuers;
  std::vector<std::string> audiences;
};

// `log` (when given) warns of each registration that adds no audience.
parserInputs ParserInputsOf(const std::vector<logic::Registration>& registered,
                            const logcore::Logger* log) {
  parserInputs in;
  for (const logic::Registration& reg : registered) {
    in.issuers.push_back({reg.datacenter_url, reg.datacenter_url});
    if (!reg.oidc_client_id || reg.oidc_client_id->empty()) {
      if (log) {
        log->Warn("registered registration has no OIDC client id; its tokens are refused",
                  {logcore::Str("id", reg.uuid.String())});
      }
      continue;
    }
    in.audiences.push_back(*reg.oidc_client_id);
  }
  return in;
}

// The parser and whether a registration change has not reached it yet.
struct parserState {
  UserInfoClients clients;
  std::shared_ptr<logic::Registrations> registrations;
  std::mutex mu;
  std::shared_ptr<idp_token::Parser> parser;
  // What `parser` trusts (logic::TrustFingerprintOf the registrations it was built on).
  std::string trusted;
  bool stale = false;
  // Refreshes in the order they began, and the one whose parser is installed: a refresh that
  // began earlier read an older list of registrations and never replaces a later one's parser.
  uint64_t begun = 0;
  uint64_t installed = 0;
  // Held by a refused token's check of the stored registrations: the refusals of one change
  // rebuild the parser once.
  std::mutex recheck_mu;

  struct built {
    std::shared_ptr<idp_token::Parser> parser;
    std::string trusted;
  };

  core::Result<built> Build(const std::vector<logic::Registration>& registered,
                            const logcore::Logger& log) const {
    parserInputs in = ParserInputsOf(registered, &log);
    auto p = clients.new_parser(in.issuers, std::move(in.audiences));
    if (!p.ok()) return core::Wrap(p.error(), "failed to create IDP token parser");
    return built{*p, logic::TrustFingerprintOf(registered)};
  }

  // Reads the registered registrations and replaces the parser; on failure the old parser stays
  // and is marked stale. The parser needs their datacenters and client ids alone: the secrets
  // are neither read nor decrypted.
  core::Error Refresh(const core::Context& ctx) {
    const logcore::Logger& log = logcore::FromContext(ctx);
    uint64_t generation = 0;
    {
      std::lock_guard lock(mu);
      generation = ++begun;
    }
    auto registered =
        registrations->ListByStatusWithoutSecrets(ctx, {logic::RegistrationStatus::kRegistered});
    if (!registered.ok()) {
      log.Error("failed to refresh IDP token parser due to registration list retrieval error",
                {logcore::Err(registered.error())});
      MarkStale(generation);
      return registered.error();
    }
    auto p = Build(*registered, log);
    if (!p.ok()) {
      log.Error("failed to refresh IDP token parser due to parser creation error",
                {logcore::Err(p.error())});
      MarkStale(generation);
      return p.error();
    }
    std::lock_guard lock(mu);
    if (generation < installed) return {};  // a later refresh's parser is newer
    parser = p->parser;
    trusted = std::move(p->trusted);
    installed = generation;
    // A refresh begun since may still fail and mark the parser stale: only the latest clears it.
    if (generation == begun) stale = false;
    return {};
  }

  // A failed refresh leaves a change unseen, unless a refresh begun after it has installed its
  // parser already.
  void MarkStale(uint64_t generation) {
    std::lock_guard lock(mu);
    if (generation > installed) stale = true;
  }

  // After a refused token: rebuilds the parser when the registered registrations as stored trust
  // other issuers or clients than it does (a stored client can change without a change being
  // published: a single sign-on setup that failed after the cloud issued a new client, or
  // another process's work). What they trust is read as one value, without the rows; they are
  // read only when it differs, so a stream of refused tokens costs no more than that value
  // each. True when it rebuilt.
  bool RebuildIfChanged(const core::Context& ctx) {
    std::lock_guard rechecking(recheck_mu);
    auto stored = registrations->TrustFingerprint(ctx);
    if (!stored.ok()) return false;
    {
      std::lock_guard lock(mu);
      if (*stored == trusted) return false;
    }
    ignoring::Drop(Refresh(ctx), "it was logged; the old parser serves");
    return true;
  }

  // The current parser, rebuilt first when a change did not reach it. Parsing runs outside the
  // lock on the copy.
  std::shared_ptr<idp_token::Parser> Current(const core::Context& ctx) {
    {
      std::lock_guard lock(mu);
      if (!stale) return parser;
    }
    // A failed rebuild was logged; the old parser still serves, and the registration lookup
    // of every request refuses datacenters that are no longer registered.
    ignoring::Drop(Refresh(ctx), "it was logged; the old parser serves");
    std::lock_guard lock(mu);
    return parser;
  }
};

// An access policy that lets its holder see the management service.
bool Qualifies(const idp_token::AccessPolicy& p) {
  if (p.role == "zarn_velt_customer_admin") return true;
  return p.resource_namespace == "zarn_velt_management_service" &&
         (p.role == "viewer" || p.role == "console_viewer" || p.role == "support_operator");
}

api::UserAccessPolicy ToAPI(const idp_token::AccessPolicy& p) {
  return {p.tenant_id,     p.tenant_uuid, p.resource_server_id, p.resource_namespace,
          p.resource_path, p.role,        p.allow_permissions,  p.deny_permissions};
}

class userInfoController final : public UserInfoController {
 public:
  userInfoController(Domain domain, std::shared_ptr<parserState> state)
      : domain_(std::move(domain)), state_(std::move(state)) {
    subscription_ = eventbus::Subscribe<events::EventRegistrationChanged>(
        *domain_.event_bus,
        [state = state_](const core::Context& ctx, const events::EventRegistrationChanged&) {
          // The change is published by the registration's own work: a failed rebuild must not
          // fail it. The next request rebuilds.
          ignoring::Drop(state->Refresh(ctx), "it was logged; the next request rebuilds");
          return core::Error();
        });
  }
  ~userInfoController() override { subscription_.Unsubscribe(); }

  core::Result<api::UserInfoResponse> GetUserInfo(const core::Context& ctx,
                                                  const UserInfoParams& params) override {
    if (core::Error err = validateKeystoneToken(ctx, params.kpx_token)) {
      return core::Wrap(err, "keystone token validation failed");
    }
    auto claims = getClaims(ctx, params.korvane_token);
    if (!claims.ok()) return core::Wrap(claims.error(), "token validation failed");
    const idp_token::Claims& c = **claims;

    auto reg = getRegistration(ctx, c.issuer);
    if (!reg.ok()) return reg.error();
    // The parser accepts the client of every registered datacenter: the token must name the
    // client of the datacenter that issued it.
    const auto& aud = c.audience;
    if (!reg->oidc_client_id || reg->oidc_client_id->empty() ||
        std::find(aud.begin(), aud.end(), *reg->oidc_client_id) == aud.end()) {
      return core::New("token validation failed: audience does not name the registration's client");
    }

    if (!reg->client_id || !reg->client_secret) {
      return core::New("registration is missing client credentials");
    }
    const backup_account_server::ClientCredentials credentials(*reg->client_id,
                                                               *reg->client_secret);
    auto token = state_->clients.account_server(*reg, std::nullopt)->GetToken(ctx, credentials);
    if (!token.ok()) return core::Wrap(token.error(), "failed to get connector token");

    const auto& scope = c.scope;
    auto match = std::find_if(scope.begin(), scope.end(), Qualifies);
    if (match == scope.end()) {
      return core::New("token does not have required access policy for Zarn Velt");
    }
    std::optional<uuidx::UUID> user_id = uuidx::UUID::Parse(c.subject);
    if (!user_id) {
      return core::WithCause("invalid user_id format",
                             core::New(fmt::format("invalid UUID {:?}", c.subject)));
    }
    auto user = state_->clients.account_server(*reg, token->access_token)->GetUser(ctx, *user_id);
    if (!user.ok()) return core::Wrap(user.error(), "failed to get user from account server");
    if (!user->enabled) return core::New(fmt::format("user {} is disabled", user_id->String()));

    logcore::FromContext(ctx).Info("user info resolved", {logcore::Str("user_id", c.subject),
                                                          logcore::Str("dc_id", c.issuer)});
    api::UserInfoResponse out;
    out.sub = user->id.String() + "-" + match->tenant_id;
    out.aud = aud.front();
    out.email = user->contact.email;
    out.name = user->contact.firstname + " " + user->contact.lastname;
    out.given_name = user->contact.firstname;
    out.family_name = user->contact.lastname;
    out.tenants = {match->tenant_id};
    out.enabled = user->enabled;
    for (const idp_token::AccessPolicy& p : scope) out.roles.push_back(ToAPI(p));
    out.language = user->language;
    return out;
  }

 private:
  core::Error validateKeystoneToken(const core::Context& ctx, const std::string& token) const {
    auto roles = state_->clients.keystone_roles(ctx, token);
    if (!roles.ok()) return core::Wrap(roles.error(), "keystone token validation failed");
    for (const std::string& role : *roles) {
      if (strx::EqualFold(role, "admin")) return {};
    }
    return core::New("token does not have admin role");
  }

  core::Result<std::shared_ptr<idp_token::Claims>> getClaims(const core::Context& ctx,
                                                             const std::string& token) const {
    std::shared_ptr<idp_token::Parser> parser = state_->Current(ctx);
    auto claims = parser->Parse(ctx, token);
    if (!claims.ok() && state_->RebuildIfChanged(ctx)) {
      // Refused by a parser of registrations that have changed since: the stored ones decide.
      parser = state_->Current(ctx);
      claims = parser->Parse(ctx, token);
    }
    if (!claims.ok()) return core::Wrap(claims.error(), "token validation failed");
    const auto& aud = (*claims)->audience;
    if (aud.empty() || aud.front().empty()) {
      return core::New("token validation failed: audience is empty");
    }
    return claims;
  }

  core::Result<logic::Registration> getRegistration(const core::Context& ctx,
                                                    const std::string& issuer) const {
    auto registered =
        domain_.registrations->ListByStatus(ctx, {logic::RegistrationStatus::kRegistered});
    if (!registered.ok()) return core::Wrap(registered.error(), "failed to list registrations");
    for (logic::Registration& reg : *registered) {
      if (reg.datacenter_url == issuer) return std::move(reg);
    }
    return core::New(fmt::format("no registration found for dc_id {}", issuer));
  }

  Domain domain_;
  std::shared_ptr<parserState> state_;
  eventbus::Subscription subscription_;
};

// The roles of a validated token: GET auth/tokens with the token as the subject, run through
// the connector's own identity-service login.
core::Result<std::vector<std::string>> KeystoneRoles(const Domain& domain, const core::Context& ctx,
                                                     const std::string& token) {
  std::vector<std::string> roles;
  core::Error err = domain.zv_hub->Openstack()->Keystone().ServiceClient(
      ctx, [&](const sdi::ServiceClient& client) -> core::Error {
        sdi::Call call = sdi::Call::Get({"auth", "tokens"});
        call.header.Set("X-Subject-Token", token);
        auto body = client.DoJSON(call);
        if (!body.ok()) return body.error();
        roles.clear();
        const nlohmann::json* list = nullptr;
        if (body->is_object() && body->contains("token") && (*body)["token"].is_object() &&
            (*body)["token"].contains("roles")) {
          list = &(*body)["token"]["roles"];
        }
        if (list == nullptr || !list->is_array()) return {};
        for (const nlohmann::json& r : *list) {
          if (r.is_object() && r.contains("name") && r["name"].is_string()) {
            roles.push_back(r["name"].get<std::string>());
          }
        }
        return {};
      });
  if (err) {
    // The identity service's refusal names the token it was asked about: keep only the
    // status, so the caller's token never reaches an error text or a log line.
    if (const int status = httperr::StatusOf(sdi::Cause(err)); status != 0) {
      return core::New(fmt::format("identity service refused the token with status {}", status));
    }
    return err;
  }
  return roles;
}

}  // namespace

UserInfoClients NewUserInfoClients(const Domain& domain,
                                   std::shared_ptr<const ClientMetrics> metrics) {
  UserInfoClients c;
  c.keystone_roles = [domain](const core::Context& ctx, const std::string& token) {
    return KeystoneRoles(domain, ctx, token);
  };
  c.account_server = [domain, metrics](const logic::Registration& reg,
                                       const std::optional<core::Secret>& bearer) {
    const httpcx::ClientBuilder hcb =
        domain.hcb.WithTimeout(domain.env->Config().registration.client_timeout)
            .WithMetrics(endpointmetrics::NewMiddleware(endpointmetrics::Metrics(metrics->BAS())));
    http_client::ClientPtr http = http_client::NewFromHTTPClient(hcb.Build());
    if (bearer) {
      http = authorized_http_client::New(std::move(http),
                                         token_provider::NewConstTokenProvider(*bearer));
    }
    return backup_account_server::NewHTTPClient(reg.datacenter_url, std::move(http));
  };
  c.new_parser = [](const std::vector<idp_token::TrustedIssuer>& issuers,
                    std::vector<std::string> audiences) {
    idp_token::ParserOptions o;
    o.audiences = std::move(audiences);
    return idp_token::NewParser(issuers, std::move(o));
  };
  return c;
}

core::Result<std::shared_ptr<UserInfoController>> NewUserInfoControllerWith(
    const core::Context& ctx, Domain domain, const std::vector<logic::Registration>& registered,
    UserInfoClients clients) {
  auto state = std::make_shared<parserState>();
  state->clients = std::move(clients);
  state->registrations = domain.registrations;
  auto parser = state->Build(registered, logcore::FromContext(ctx));
  if (!parser.ok()) {
    return core::Wrap(parser.error(),
                      "failed to configure IDP token parser for user info controller");
  }
  state->parser = parser->parser;
  state->trusted = std::move(parser->trusted);
  return std::shared_ptr<UserInfoController>(
      std::make_shared<userInfoController>(std::move(domain), std::move(state)));
}

core::Result<std::shared_ptr<UserInfoController>> NewUserInfoController(
    const core::Context& ctx, Domain domain, const std::vector<logic::Registration>& registered,
    std::shared_ptr<const ClientMetrics> metrics) {
  UserInfoClients clients = NewUserInfoClients(domain, std::move(metrics));
  return NewUserInfoControllerWith(ctx, std::move(domain), registered, std::move(clients));
}

}  // namespace controller
