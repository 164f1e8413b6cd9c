// The account-server factory of the reconcilers' tests and benchmarks: every registration's
// client reads the account server fake at `url` with a fixed bearer token, and never retries.
#pragma once

#include <string>

#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/reconcile/factories.h"
#include "pkg/clients/accountsrv/api.h"
#include "pkg/http/httpc/mwauth/mwauth.h"
#include "pkg/token/scope.h"

namespace reconcile {
namespace testing {

inline AccountServerFactory FakeAccounts(const std::string& url) {
  return [url](const logic::Registration&) -> core::Result<accountsrv::API> {
    token::Getter tokens = [](const core::Context&, const logcore::Logger&, const token::Fn& fn) {
      return fn(core::Secret("cloud-token"));
    };
    httpc::Client http = httpcx::ClientBuilder(clocking::Real())
                             .WithNoRepeat()
                             .WithAuthMiddleware(mwauth::New(tokens))
                             .Build();
    return accountsrv::NewAPI(http, accountsrv::PlatformURL(*urlx::Parse(url)));
  };
}

}  // namespace testing
}  // namespace reconcile
