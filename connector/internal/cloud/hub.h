// Hub: one registration's access to the cloud's services. It hands out the registration's token
// source and the clients of the task manager, the credential store and the account server,
// each built once, on first use, over the registration's datacenter URL and an HTTP client that
// carries the registration's tokens. Agent control makes one hub per agent unit; the unit's
// workers share it.
#pragma once

#include <any>
#include <functional>
#include <memory>

#include "connector/internal/httpcx/client_builder.h"
#include "pkg/clients/accountsrv/api.h"
#include "pkg/clients/credstore/client.h"
#include "pkg/token/getter.h"
#include "pkg/urlx/url.h"

namespace cloud {

// The client-metrics wrappers of one hub's clients.
struct Metrics {
  httpc::MiddlewareFunc account_server;
  httpc::MiddlewareFunc task_manager;
};

// Makes the task manager's link set of API version 2 over the datacenter URL and the hub's
// authorized HTTP client for the task manager, sending nothing. Task processing supplies it
// (its root link's version-2 links); the hub holds the result as it is given.
using TaskManagerFactory = std::function<std::any(const urlx::URL& dc, const httpc::Client& http)>;

class Hub {
 public:
  virtual ~Hub() = default;

  // The account server's API root, at accountsrv::PlatformURL of the datacenter URL; its
  // client is measured by Metrics::account_server.
  virtual accountsrv::API AccountServer() = 0;
  // The registration's scoping getter, unchanged: its users make getters of their own.
  virtual token::ScopingGetter Auth() const = 0;
  // The credential-store client at <dc>/api/credentials_store; its client keeps the builder's
  // own metrics.
  virtual std::shared_ptr<const credstore::Client> CredStore() = 0;
  // A hub of the same registration whose clients send tokens of `scope`.
  virtual std::shared_ptr<Hub> Scoped(const token::Scope& scope) const = 0;
  // The task manager's link set, made by the factory the hub was given; its client is measured
  // by Metrics::task_manager. Without a factory this is a programming fault (std::logic_error).
  virtual const std::any& TaskManager() = 0;
};

// Each client gets its own getter of `scope` from `auth` (its own cached token), wrapped in the
// authorization middleware with its defaults, and the tenant header patch. Building the clients
// never fails and sends nothing; concurrent first callers of one client wait for one build.
std::shared_ptr<Hub> NewHub(urlx::URL dc, httpcx::ClientBuilder hcb, Metrics metrics,
                            token::ScopingGetter auth, token::Scope scope,
                            TaskManagerFactory task_manager = nullptr);

}  // namespace cloud
