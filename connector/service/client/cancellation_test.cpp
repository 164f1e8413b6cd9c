// Every client of the simple family ends its call when the caller's context ends, however long
// the service takes to answer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "connector/internal/zvchttp/client_builder.h"
#include "connector/service/client/zarn_velt_service.h"
#include "pkg/clients/authorized_http_client/authorized_http_client.h"
#include "pkg/clients/html_form_client/html_form_client.h"
#include "pkg/clients/json_client/json_client.h"
#include "pkg/clients/rest_client/rest_client.h"
#include "pkg/clocking/clock.h"
#include "pkg/korvane/agent_manager/agent_manager.h"
#include "pkg/korvane/backup_account_server/backup_account_server.h"
#include "pkg/korvane/token_provider/token_issuer/token_issuer.h"
#include "pkg/korvane/token_provider/token_provider.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace client {
namespace {

using namespace std::chrono_literals;

// One named call under test. run receives the context to cancel and reports only the call's error.
struct Call {
  std::string name;
  std::function<core::Error(const core::Context&)> run;
};

// Drops a result's value, so that calls returning any result type fit Call::run.
template <class T>
core::Error ErrOf(const core::Result<T>& r) {
  return r.error();
}

TEST(CancellationTest, EveryClientCallEndsPromptlyWhenItsContextEnds) {
  httpfake::Server srv;
  // Every request gets a stalled reply, so no call receives an answer and each one has to end
  // through its context.
  srv.Fallback([](const server::Request&) { return httpfake::Reply::Stalled(); });
  const std::string base = srv.Url();
  // The daemon's own chain, retries included.
  http_client::ClientPtr http = http_client::NewFromHTTPClient(
      zvchttp::NewClientBuilder(zvchttp::TestingSwitches{}, "tethermill/test", clocking::Real())
          .Build());
  // Every client below is built on http, either directly or through json, so every call crosses
  // the same retrying transport.
  auto json = json_client::New(http);
  auto rest = rest_client::New(json);
  auto form = html_form_client::New(http);
  auto authorized =
      authorized_http_client::New(http, token_provider::NewConstTokenProvider(core::Secret("tok")));
  auto account_server = backup_account_server::NewHTTPClient(base, http);
  auto agents = agent_manager::NewHTTPClient(base, http);
  auto zvms = NewAuthorized(base, http, token_provider::NewConstTokenProvider(core::Secret("tok")));
  // zvms_issued takes its token from an issuer backed by account_server, unlike zvms, which uses a
  // constant token.
  auto issuer = std::make_shared<token_issuer::Issuer>(
      std::make_shared<backup_account_server::ClientCredentials>("c", core::Secret("s")),
      account_server);
  auto zvms_issued = NewAuthorized(base, http, issuer);
  const uuidx::UUID id = uuidx::UUID::NewV4();

  // Covers the generic clients and each service method, so a single client that ignores
  // cancellation fails only its own named case.
  const std::vector<Call> calls = {
      {"http",
       [&](auto& ctx) { return ErrOf(http->Do({.context = ctx, .method = "GET", .url = base})); }},
      {"json",
       [&](auto& ctx) { return ErrOf(json->Do({.context = ctx, .method = "GET", .url = base})); }},
      {"rest",
       [&](auto& ctx) { return rest->Do({.context = ctx, .method = "GET", .url = base}).err; }},
      {"form",
       [&](auto& ctx) { return ErrOf(form->Do({.context = ctx, .method = "POST", .url = base})); }},
      {"authorized",
       [&](auto& ctx) {
         return ErrOf(authorized->Do({.context = ctx, .method = "GET", .url = base}));
       }},
      {"GetToken",
       [&](auto& ctx) {
         return ErrOf(account_server->GetToken(
             ctx, backup_account_server::DeviceCodeCredentials("c", core::Secret("d"))));
       }},
      {"DeviceAuthorization",
       [&](auto& ctx) { return ErrOf(account_server->DeviceAuthorization(ctx, "c", "n", "s")); }},
      {"GetUser", [&](auto& ctx) { return ErrOf(account_server->GetUser(ctx, id)); }},
      {"ListAgents", [&](auto& ctx) { return ErrOf(agents->ListAgents(ctx, {})); }},
      {"DeleteAgents", [&](auto& ctx) { return agents->DeleteAgents(ctx, {id}, true, true); }},
      {"RegisterCluster", [&](auto& ctx) { return ErrOf(zvms->RegisterCluster(ctx, {}, "k")); }},
      {"UpdateCluster", [&](auto& ctx) { return zvms->UpdateCluster(ctx, id, {}); }},
      {"UnRegisterCluster", [&](auto& ctx) { return zvms->UnRegisterCluster(ctx, id); }},
      {"UpdateClusterIDP", [&](auto& ctx) { return ErrOf(zvms->UpdateClusterIDP(ctx, id, {})); }},
      {"RedeployVA", [&](auto& ctx) { return ErrOf(zvms->RedeployVA(ctx, id, "t", "k")); }},
      {"UpdateUsages", [&](auto& ctx) { return ErrOf(zvms->UpdateUsages(ctx, id, {})); }},
      {"token of an issuer",
       [&](auto& ctx) { return ErrOf(zvms_issued->RegisterCluster(ctx, {}, "k")); }},
  };

  // The longest gap between cancel and return over all calls, recorded as a test property.
  std::chrono::nanoseconds slowest{0};
  for (const Call& call : calls) {
    // Cleared so that WaitForRequests counts only this call's requests.
    srv.ClearRequests();
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    core::Error err;
    std::chrono::steady_clock::time_point ended;
    // ctx is captured by copy. err and ended are written on the thread and read only after join.
    std::thread caller([&, ctx = ctx] {
      err = call.run(ctx);
      ended = std::chrono::steady_clock::now();
    });
    // Cancels only once the request has reached the server, so the call is blocked inside the
    // transport and not before it. The 10 s cap keeps a call that never sends from hanging the
    // test.
    const bool reached = srv.WaitForRequests(1, 10s);
    // Taken before cancel, so the measured gap includes the cancel call itself.
    const auto cancelled = std::chrono::steady_clock::now();
    cancel();
    caller.join();
    // Asserted after join, so a failed assertion never leaves the caller thread running.
    ASSERT_TRUE(reached) << call.name;
    // The error has to be the cancellation itself, matching core::kCanceled, not some other
    // failure.
    EXPECT_THAT(err, tmtest::ErrorIs(core::kCanceled)) << call.name;
    // Generous for a loaded machine; the transport wakes at once on the context's callback.
    EXPECT_LT(ended - cancelled, 1s) << call.name;
    // For example, a call that returns 3 ms after cancel raises slowest to 3,000,000 ns when no
    // earlier call took longer.
    slowest =
        std::max(slowest, std::chrono::duration_cast<std::chrono::nanoseconds>(ended - cancelled));
  }
  // Recorded in microseconds, so 3,000,000 ns is reported as 3000.
  RecordProperty(
      "slowest_cancel_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));
}

}  // namespace
}  // namespace client
