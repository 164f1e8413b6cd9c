// Every client's refusal is the one answer-status error: StatusOf and the kind predicates
// find its status through wrapping and joins, whichever client failed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "connector/internal/openstack/sdi/client.h"
#include "connector/internal/openstack/sdi/identity_service.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "connector/internal/webcp/links.h"
#include "connector/service/client/zarn_velt_service.h"
#include "pkg/clients/accountsrv/api.h"
#include "pkg/clients/credstore/client.h"
#include "pkg/clients/http_client/http_client.h"
#include "pkg/clients/json_client/json_client.h"
#include "pkg/clients/prometheus/api.h"
#include "pkg/clients/rest_client/rest_client.h"
#include "pkg/clocking/clock.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/korvane/agent_manager/agent_manager.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"
#include "virtual-appliance-deployer/deployment/download/http_get.h"

namespace zvcapp {
namespace {

// A fixed id; the fake server gives the same answer whatever id is asked for.
const char kId[] = "5b0b4c38-4bb4-4b0a-9d1c-6a3a30ef0001";

// `err` as the workflows see it: wrapped by the steps above, joined with other failures.
core::Error AsSeenAbove(const core::Error& err) {
  // Two levels of wrapping and a join: the status must be found through each of them.
  return core::Wrap(core::Join({core::New("another step failed"), core::Wrap(err, "inner step")}),
                    "outer step");
}

struct Kinds {
  bool not_found, conflict, unauthorized, temporary;
};

// Each kind predicate matches exactly one status: 404 not found, 409 conflict, 401 unauthorized
// and 503 temporary. For 401, only unauthorized is true.
Kinds KindsOf(int status) { return {status == 404, status == 409, status == 401, status == 503}; }

void ExpectKinds(const core::Error& err, int status) {
  ASSERT_TRUE(err) << "the call did not fail";
  const Kinds want = KindsOf(status);
  // Each check runs on the raw error and again on its wrapped and joined form.
  for (const core::Error& seen : {err, AsSeenAbove(err)}) {
    SCOPED_TRACE(seen.text());
    EXPECT_EQ(httperr::StatusOf(seen), status);
    EXPECT_EQ(httperr::IsNotFound(seen), want.not_found);
    EXPECT_EQ(httperr::IsConflict(seen), want.conflict);
    EXPECT_EQ(httperr::IsUnauthorized(seen), want.unauthorized);
    EXPECT_EQ(httperr::IsTemporary(seen), want.temporary);
  }
}

TEST(ClientStatusKinds, EveryClientsRefusalIsSeenThroughWrappingAndJoins) {
  httpfake::Server srv;
  int answer = 0;
  // Every request, whatever its path, gets the current value of answer as its status, with the
  // same JSON body. answer is captured by reference and set before each call.
  srv.Fallback([&](const server::Request&) {
    return httpfake::Reply::Json(answer, R"({"error":"refused"})");
  });
  const core::Context ctx = core::Context::Background();
  const httpc::Client http = httpc::ClientBuilder(clocking::Real()).Build();
  // Returns a fresh REST client over the same HTTP client each time it is called.
  auto rest = [&] {
    return rest_client::New(json_client::New(http_client::NewFromHTTPClient(http)));
  };
  const urlx::URL base = *urlx::ParseRequestURI(srv.Url());

  struct Case {
    std::string client;
    std::function<core::Error()> call;
  };
  // Each case makes one call through a different client against the fake server and returns its
  // error; where the call returns a value, only error() is kept.
  const std::vector<Case> cases = {
      {"panel",
       [&] {
         return webcp::NewAPI(base, http).Domains().Domain("d").Project("p").S3().Delete(ctx);
       }},
      {"account server",
       [&] {
         return accountsrv::NewAPI(http, accountsrv::PlatformURL(base))
             .Tenants()
             .Tenant(kId)
             .Get(ctx, false)
             .error();
       }},
      {"ZVMS",
       [&] {
         return client::New(srv.Url() + "/api/zarn_velt/v1", rest())
             ->UnRegisterCluster(ctx, *uuidx::UUID::Parse(kId));
       }},
      {"agent manager",
       [&] {
         return agent_manager::NewHTTPClient(srv.Url(), http_client::NewFromHTTPClient(http))
             ->ListAgents(ctx, {})
             .error();
       }},
      {"credential store",
       [&] {
         auto u = *urlx::ParseRequestURI(srv.Url() + "/api/credentials_store");
         return credstore::NewClient(u, http)->GetCredential(ctx, "c1").error();
       }},
      {"Prometheus", [&] { return prometheus::NewAPI(base, http).Query("up").Get(ctx).error(); }},
      {"appliance download",
       [&] { return download::HttpGet(ctx, http, srv.Url() + "/va/index.json", 1024).error(); }},
  };
  // Seven clients times four statuses makes 28 calls, each traced with its client and status.
  for (const Case& c : cases) {
    for (int status : {401, 404, 409, 503}) {
      SCOPED_TRACE(c.client + " answered " + std::to_string(status));
      answer = status;
      ExpectKinds(c.call(), status);
    }
  }
}

// The OpenStack client's refusal is the same error; behind a re-authentication it is found
// through sdi::Cause.
TEST(ClientStatusKinds, OpenStackRefusalsAreTheSameError) {
  tmtest::SdiEnv env;
  auto c = env.Login();
  ASSERT_OK(c);
  sdi::IdentityService ks = c->IdentityService("", {});
  // An unknown project makes the fake identity service refuse with 404.
  ExpectKinds(ks.Projects().Get(env.ctx, "no-such-project").error(), 404);
  // A status error built directly, without any call, must behave the same.
  ExpectKinds(sdi::NewStatusError("POST", "http://k/v3/projects", 409, "conflict"), 409);

  const core::Error refusal = sdi::NewStatusError("GET", "http://k/v3/projects/p", 503, "");
  // The refusal is buried under a wrap, the re-authentication error and another wrap, so
  // ExpectKinds sees it only through sdi::Cause.
  const core::Error after_reauth = core::Wrap(
      core::Make<sdi::AfterReauthenticationError>(core::Wrap(refusal, "repeat")), "get project");
  ExpectKinds(sdi::Cause(after_reauth), 503);
}

}  // namespace
}  // namespace zvcapp
