// Client: one authenticated connection to the cluster's OpenStack services. It logs in once
// with a password and a scope (POST v3/auth/tokens), keeps the token and the catalog of that
// login, drops the token at about five sixths of its life (the next operation logs in again
// first), re-authenticates when a request is refused with 401, and hands out the service
// facades through which every named operation runs.
//
//   auto c = sdi::Authenticate(ctx, auth_url, http, creds, {sdi::WithRetryOptions(...), ...});
//   if (!c.ok()) return core::Wrap(c.error(), "failed to authenticate with zarn velt cluster");
//   sdi::IdentityService keystone = c->client.IdentityService("", {});
//   ...
//   c->close();  // at shutdown; joins the token-reset worker
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/internal/openstack/sdi/block_storage_service.h"
#include "connector/internal/openstack/sdi/compute_service.h"
#include "connector/internal/openstack/sdi/credentials.h"
#include "connector/internal/openstack/sdi/identity_service.h"
#include "connector/internal/openstack/sdi/image_service.h"
#include "connector/internal/openstack/sdi/network_service.h"
#include "connector/internal/openstack/sdi/options.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/http/httpc/client.h"
#include "pkg/urlx/url.h"

namespace sdi {

class ClientState;

// Closes a client: cancels its pending token reset, refuses further logins and waits for the
// token-reset worker. May be called more than once.
using CloseFunc = std::function<void()>;

class Client {
 public:
  // A client without a connection: every facade's operations fail.
  Client() = default;

  // Building a facade sends nothing; its service client is made at its first operation.
  // `microversion` empty: none.
  sdi::ImageService ImageService(const std::string& microversion, EndpointOpts eo) const;
  sdi::ComputeService ComputeService(const std::string& microversion, EndpointOpts eo) const;
  sdi::NetworkService NetworkService(const std::string& microversion, EndpointOpts eo) const;
  sdi::BlockStorageService BlockStorageService(const std::string& microversion,
                                               EndpointOpts eo) const;
  sdi::IdentityService IdentityService(const std::string& microversion, EndpointOpts eo) const;
  // A facade of the placement or metric service (no operations of their own yet).
  serviceClientHolder ServiceHolder(ServiceKind kind, const std::string& microversion,
                                    EndpointOpts eo) const;

  // The result of the latest login or re-authentication; null before the first and after the
  // token was dropped.
  std::shared_ptr<const TokenData> GetTokenData() const;

  // The login (used by Authenticate): fails with "client is already closed" after the close.
  core::Error authenticate(const core::Context& ctx, const Credentials& creds) const;

  // Made by NewClient.
  explicit Client(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<ClientState> state_;
};

struct NewClientResult {
  Client client;
  CloseFunc close;
};

// A client over `http` for the identity service at `auth_url`, not yet logged in. Options
// apply in order. A per-attempt time-out factory without retry options is a programming fault
// (std::logic_error "custom per-attempt timeouts do not make sense without retries").
NewClientResult NewClient(const urlx::URL& auth_url, httpc::Client http,
                          std::vector<ClientOption> opts);

// NewClient, then the login. When the login fails the client is closed and the login's error
// returned.
core::Result<NewClientResult> Authenticate(const core::Context& ctx, const urlx::URL& auth_url,
                                           httpc::Client http, const Credentials& creds,
                                           std::vector<ClientOption> opts);

}  // namespace sdi
