/*
 * Puts bearer tokens on outgoing requests in two ways. AuthorizedHttpClient copies each request,
 * sets Authorization from the provider and sends the copy through its transport.
 * AuthorizedRoundTripper wraps an httpc sender: it may also set User-Agent, and it asks the
 * provider only when the request brings no non-empty Authorization.
 */
#include "pkg/clients/authorized_http_client/authorized_http_client.h"

namespace authorized_http_client {

core::Result<http_client::Response> AuthorizedHttpClient::Do(
    const http_client::Request& req) const {
  auto token = provider_->Token(req.context);
  if (!token.ok()) return core::Wrap(token.error(), "failed to get auth token");
  // Works on a copy, so the caller's request keeps whatever Authorization it had.
  http_client::Request authorized = req;
  // Set, not added: a request never carries two credentials.
  authorized.header.Set("Authorization", "Bearer " + token->Reveal());
  return transport_->Do(authorized);
}

http_client::ClientPtr New(http_client::ClientPtr transport, TokenProviderPtr provider) {
  return std::make_shared<AuthorizedHttpClient>(std::move(transport), std::move(provider));
}

httpc::Sender AuthorizedRoundTripper(httpc::Sender delegate, TokenProviderPtr provider,
                                     std::string user_agent) {
  return [delegate = std::move(delegate), provider = std::move(provider),
          user_agent = std::move(user_agent)](
             const httpc::Request& req) -> core::Result<httpc::ResponsePtr> {
    // An Authorization header that is present but empty counts as absent.
    const bool authorized = !req.header.Get("Authorization").empty();
    // With nothing to change, the request goes out as it is: no copy and no call to the provider.
    if (user_agent.empty() && authorized) return delegate(req);
    httpc::Request copy = req;
    if (!user_agent.empty()) copy.header.Set("User-Agent", user_agent);
    if (!authorized) {
      // The token is asked for under the request's own context.
      auto token = provider->Token(req.ctx);
      if (!token.ok())
        return core::Wrap(token.error(), "failed to get token for authorized roundtrip");
      copy.header.Set("Authorization", "Bearer " + token->Reveal());
    }
    return delegate(copy);
  };
}

}  // namespace authorized_http_client
