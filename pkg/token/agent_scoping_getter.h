// The scoping getter of one registration: tokens issued to its OAuth client by the cloud's
// identity provider, for the whole registration, one tenant or one login.
#pragma once

#include <string>

#include "pkg/clocking/clock.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"
#include "pkg/http/httpc/client.h"
#include "pkg/token/getter.h"

namespace token {

// The credentials of one registration's OAuth client.
struct AgentP {
  std::string id;
  core::Secret secret;
  // The datacenter URL of the cloud, the base of every cloud API.
  std::string dc;
  // Sends the token requests. It must not retry by itself: the getter's tries are the only
  // retry loop, so a refused secret is posted at most 10 times per issue.
  httpc::Client client;
  // The cloud's DNS domain, in the namespace prefix of the scope parameter.
  std::string domain;
  // Drives the waits between tries (the real clock in the daemon); it must outlive the getters.
  clocking::Clock* clock = nullptr;
};

// A null clock is a programming fault (std::logic_error). Parses `p.dc` as a request URL (its parse
// error is returned, no getter made). Each scope asked for gets a new getter, outermost first:
// named logging ("token"), caching, issue logging, retrying, the issue itself.
core::Result<ScopingGetter> NewAgentScopingGetter(const AgentP& p);

}  // namespace token
