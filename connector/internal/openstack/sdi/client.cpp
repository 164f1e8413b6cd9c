/*
 * Builds clients around a shared ClientState. NewClient applies the options, fills in defaults and
 * returns the client with a close function. Authenticate then logs in and closes the client again
 * if the login fails. Each facade factory only wraps a serviceClientHolder of its service kind, so
 * building one sends no request. A default-constructed Client has no state: it yields empty
 * holders, no token data and a failing login.
 */
#include "connector/internal/openstack/sdi/client.h"

#include <stdexcept>

#include "connector/internal/openstack/sdi/client_state.h"

namespace sdi {

NewClientResult NewClient(const urlx::URL& auth_url, httpc::Client http,
                          std::vector<ClientOption> opts) {
  options o;
  // Options run in the given order, so a later option overrides what an earlier one set.
  for (const ClientOption& opt : opts) opt(o);
  // Zero stands for unset and becomes 600 s. Tokens with less life left than this get no scheduled
  // reset.
  if (o.min_reissue_delay == clocking::Duration::zero()) {
    o.min_reissue_delay = std::chrono::seconds(600);
  }
  if (o.request_timeout_factory && o.retry_options.empty()) {
    throw std::logic_error("custom per-attempt timeouts do not make sense without retries");
  }
  // With no clock given, the real clock drives the token-reset timers.
  if (o.clock == nullptr) o.clock = clocking::Real();
  auto state =
      std::make_shared<ClientState>(IdentityBase(auth_url.String()), std::move(http), std::move(o));
  // The close function holds its own shared_ptr to the state, so calling it works however many
  // Client copies remain.
  return NewClientResult{Client(state), [state] { state->Close(); }};
}

core::Result<NewClientResult> Authenticate(const core::Context& ctx, const urlx::URL& auth_url,
                                           httpc::Client http, const Credentials& creds,
                                           std::vector<ClientOption> opts) {
  NewClientResult c = NewClient(auth_url, std::move(http), std::move(opts));
  if (core::Error err = c.client.authenticate(ctx, creds)) {
    // Closing before returning stops any token-reset timer and marks the state closed, so the
    // discarded client cannot log in later.
    c.close();
    return err;
  }
  return c;
}

core::Error Client::authenticate(const core::Context& ctx, const Credentials& creds) const {
  if (!state_) return core::New("client is not set up");
  return state_->Authenticate(ctx, creds);
}

std::shared_ptr<const TokenData> Client::GetTokenData() const {
  return state_ ? state_->token_data() : nullptr;
}

serviceClientHolder Client::ServiceHolder(ServiceKind kind, const std::string& microversion,
                                          EndpointOpts eo) const {
  // A client without state hands out an empty holder, whose operations fail.
  if (!state_) return {};
  return serviceClientHolder(state_, kind, microversion, std::move(eo));
}

sdi::ImageService Client::ImageService(const std::string& mv, EndpointOpts eo) const {
  return sdi::ImageService(ServiceHolder(ServiceKind::kImage, mv, std::move(eo)));
}
sdi::ComputeService Client::ComputeService(const std::string& mv, EndpointOpts eo) const {
  return sdi::ComputeService(ServiceHolder(ServiceKind::kCompute, mv, std::move(eo)));
}
sdi::NetworkService Client::NetworkService(const std::string& mv, EndpointOpts eo) const {
  return sdi::NetworkService(ServiceHolder(ServiceKind::kNetwork, mv, std::move(eo)));
}
sdi::BlockStorageService Client::BlockStorageService(const std::string& mv, EndpointOpts eo) const {
  return sdi::BlockStorageService(ServiceHolder(ServiceKind::kBlockStorage, mv, std::move(eo)));
}
sdi::IdentityService Client::IdentityService(const std::string& mv, EndpointOpts eo) const {
  return sdi::IdentityService(ServiceHolder(ServiceKind::kIdentity, mv, std::move(eo)));
}

}  // namespace sdi
