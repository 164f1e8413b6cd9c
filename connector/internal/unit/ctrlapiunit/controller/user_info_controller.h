// The user-info controller: who a signed-in user of the cluster's interface is. The caller's
// cluster token must carry the admin role; the cloud token must be signed by the identity
// provider of a registration in status registered and name that registration's OIDC client
// among its audiences; the user record comes from that datacenter's account server.
//
// The token parser trusts the registered datacenters and accepts only their OIDC client ids
// as audiences. It is rebuilt on every registration-changed event; a failed rebuild keeps the
// old parser, marks it stale and is tried again by the next request, so the publish of the
// change never fails here. A token the parser refuses is tried once more with a parser rebuilt
// from the stored registrations when they trust other issuers or clients than it does: a
// client can be stored without a change being published (a single sign-on setup that failed
// after the cloud issued it). What they trust is read as one value; the registrations are read
// (without their secrets) only when it changed, once per change however many tokens are
// refused. Requests copy the parser under the lock and validate without it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/internal/logic/registration.h"
#include "connector/internal/unit/ctrlapiunit/controller/client_metrics.h"
#include "connector/internal/unit/ctrlapiunit/controller/controller.h"
#include "connector/internal/unit/ctrlapiunit/controller/domain.h"
#include "pkg/core/secret.h"
#include "pkg/idp_token/parser.h"
#include "pkg/korvane/backup_account_server/backup_account_server.h"

namespace controller {

// What the controller asks outside the process. NewUserInfoController fills them with the real
// clients; tests give fakes.
struct UserInfoClients {
  // The role names of the cluster token `kpx_token`, as the cluster's identity service
  // validates it.
  std::function<core::Result<std::vector<std::string>>(const core::Context& ctx,
                                                       const std::string& kpx_token)>
      keystone_roles;
  // The account-server client at the datacenter of `reg`; with `bearer`, every request carries
  // that token.
  std::function<backup_account_server::BackupAccountServerPtr(
      const logic::Registration& reg, const std::optional<core::Secret>& bearer)>
      account_server;
  // A parser over `issuers` that accepts `audiences`.
  std::function<core::Result<std::shared_ptr<idp_token::Parser>>(
      const std::vector<idp_token::TrustedIssuer>& issuers, std::vector<std::string> audiences)>
      new_parser;
};

// The real clients: the cluster's identity service through the domain's hub, account-server
// clients metered under "bas" with the registration client time-out, and a parser of the
// default options.
UserInfoClients NewUserInfoClients(const Domain& domain,
                                   std::shared_ptr<const ClientMetrics> metrics);

// The controller over `registered` (the registrations in status registered); it subscribes to
// registration changes on the domain's bus for as long as it lives; `ctx` gives the logger of
// the setup. Error: "failed to configure IDP token parser for user info controller: <cause>".
core::Result<std::shared_ptr<UserInfoController>> NewUserInfoController(
    const core::Context& ctx, Domain domain, const std::vector<logic::Registration>& registered,
    std::shared_ptr<const ClientMetrics> metrics);

// The same over the given clients.
core::Result<std::shared_ptr<UserInfoController>> NewUserInfoControllerWith(
    const core::Context& ctx, Domain domain, const std::vector<logic::Registration>& registered,
    UserInfoClients clients);

}  // namespace controller
