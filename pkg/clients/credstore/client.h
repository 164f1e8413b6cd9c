// The client of the cloud's credential store. The connector reads one kind of credential: a
// registration token, with its secret.
//
//   auto cs = credstore::NewClient(base, http);   // base: <dc>/api/credentials_store
//   auto cred = cs->GetCredential(ctx, id);       // GET
//   <base>/v3/credentials/<id>?include_secret=true
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/clients/credstore/credential.h"
#include "pkg/clients/endpoint/endpoint.h"

namespace credstore {

// "credential not found": the store answered 404.
extern const core::Error kNotFound;
// "bad request": the store answered 400.
extern const core::Error kBadRequest;

// Changes the endpoint of one GetCredential call.
using CredentialGetOption = std::function<endpoint::Endpoint(const endpoint::Endpoint&)>;

class Client {
 public:
  virtual ~Client() = default;
  // Reads the credential with its secret. Errors of handling the answer read "request GET
  // <url> failed: <cause>": kNotFound (404), kBadRequest (400), the endpoint's unexpected
  // status, the content-type or the decoding error. The secret is never logged.
  virtual core::Result<Credential> GetCredential(
      const core::Context& ctx, const std::string& id,
      const std::vector<CredentialGetOption>& options = {}) const = 0;
};

// The client of the collection <base>/v3/credentials over `http`, which carries the bearer
// token; calls are measured under the endpoint name "v3/credentials/*".
std::shared_ptr<const Client> NewClient(const urlx::URL& base, httpc::Client http);

}  // namespace credstore
