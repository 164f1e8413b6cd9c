// GET /user_info over the control socket with the issuer's keys warm, against fakes that answer
// every request 10 ms late (the cluster's identity service, the account server's token and user
// routes), and, as the baseline measured in the same run and in turn with it, the same outbound
// calls made directly with the controller's own clients (the cluster token's roles, the
// connector token, the user). One request at a time over one kept-alive connection. The run
// ends with the ratio of the time per request (target <= 1.15) and the ratio of the outbound
// calls per request (each run reports its own figure as "outbound_calls_per_request").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired.h"
#include "connector/internal/logic/listing_registrations_test.h"
#include "connector/internal/unit/ctrlapiunit/controller/user_info_controller.h"
#include "connector/internal/unit/ctrlapiunit/rest.h"
#include "connector/internal/unit/ctrlapiunit/server.h"
#include "pkg/clocking/clock.h"
#include "testing/cloudfake/backup_account_server.h"
#include "testing/cloudfake/openid_issuer.h"
#include "testing/cloudfake/trusting_parser.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/clusterfake/zarnvelt_hub.h"
#include "testing/httpfake/raw_client.h"
#include "testing/temp_dir.h"
#include "testing/unit_env.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kLate = 10ms;
constexpr int kRequests = 50;  // per run
constexpr int kRounds = 5;
constexpr char kMeasured[] = "BM_UserInfoRoute";
constexpr char kBaseline[] = "BM_DirectCalls";
const std::string kUserID = "6f1c0d52-7a39-4c55-9a57-3e1f2b9d0a11";

// Answers every request of `server` `kLate` late.
void AnswerLate(httpfake::Server& server) {
  server.Intercept([](server::Handler next) {
    return [next](server::Request& r) {
      std::this_thread::sleep_for(kLate);
      return next(r);
    };
  });
}

struct Env {
  Env() : bas(idp.server()) {
    if (core::Error err = idp.AddRsaKey("k1")) throw std::runtime_error(err.text());
    bas.AddClient("zvc-1", "zvc-secret-1");
    account_servers_users::User u;
    u.id = *uuidx::UUID::Parse(kUserID);
    u.enabled = true;
    u.contact.firstname = "Ada";
    bas.AddUser(u);

    logic::Registration reg;
    reg.uuid = uuidx::UUID::NewV4();
    reg.datacenter_url = idp.Address();
    reg.client_id = "zvc-1";
    reg.client_secret = core::Secret("zvc-secret-1");
    reg.oidc_client_id = "oidc-a";
    reg.status = logic::RegistrationStatus::kRegistered;
    rows->list = {reg};

    env->cfg.registration.client_timeout = 10s;
    controller::Domain d;
    d.env = env;
    // The account server shares the issuer's test certificate.
    d.hcb = httpcx::ClientBuilder(clocking::Real()).WithInsecure(true);
    d.event_bus = eventbus::New();
    d.registrations = rows;
    d.zv_hub = clusterfake::NewZarnVeltHub(cluster);
    clients = controller::NewUserInfoClients(d, controller::NewClientMetrics());
    // The parser trusts the issuer's test CA; the keys are fetched once, before the runs.
    clients.new_parser = [ca = idp.CaPem()](const std::vector<idp_token::TrustedIssuer>& issuers,
                                            std::vector<std::string> audiences) {
      return cloudfake::NewParserTrusting(issuers, std::move(audiences), ca);
    };
    auto made = controller::NewUserInfoControllerWith(ctx, d, rows->list, clients);
    if (!made.ok()) throw std::runtime_error(made.error().text());
    auto r = std::make_shared<ctrlapiunit::rest>();
    r->user_info_controller = *made;
    socket = dir.path() + "/ctl.sock";
    auto server = ctrlapiunit::newServerOnUnixSocket(socket, ctrlapiunit::createRoutingTable(r),
                                                     env->Registrar(), cluster.logs.logger());
    if (!server.ok()) throw std::runtime_error(server.error().text());
    closer = server->closer;
    auto [run_ctx, cancel_run] = core::WithCancel(ctx);
    cancel = cancel_run;
    runner = std::thread([job = server->job, run_ctx = run_ctx] {
      if (core::Error err = job(run_ctx)) std::fprintf(stderr, "server: %s\n", err.text().c_str());
    });

    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    korvane_token = idp.Sign(
        {{"iss", idp.Address()},
         {"sub", kUserID},
         {"aud", {"oidc-a"}},
         {"exp", now + 3600},
         {"scope", {{{"tid", "t-1"}, {"rn", "zarn_velt_management_service"}, {"role", "viewer"}}}}},
        "k1");
    kpx_token = cluster.cluster.keystone().Issued().back();
    headers = "x-auth-token: " + kpx_token + "\r\nX-Korvane-Token: " + korvane_token + "\r\n";
    AnswerLate(idp.server());
    AnswerLate(cluster.cluster.keystone().server());
  }

  ~Env() {
    cancel();
    runner.join();
    if (closer) {
      if (core::Error err = closer()) std::fprintf(stderr, "close: %s\n", err.text().c_str());
    }
  }

  // Requests the fakes received that a user-info request makes.
  size_t Outbound() {
    size_t n = 0;
    for (const auto& r : cluster.cluster.OpenStackRequests()) {
      if (r.method == "GET" && r.path.ends_with("/auth/tokens")) ++n;
    }
    for (const auto& r : idp.server().Requests()) {
      if (r.path.find("/.well-known/") == std::string::npos && r.path != "/keys") ++n;
    }
    return n;
  }

  tmtest::TempDir dir;
  clusterfake::HubEnv cluster;
  cloudfake::OpenIdIssuer idp;
  cloudfake::BackupAccountServer bas;
  std::shared_ptr<tmtest::UnitEnv> env = std::make_shared<tmtest::UnitEnv>();
  std::shared_ptr<logic::testing::ListingRegistrations> rows =
      std::make_shared<logic::testing::ListingRegistrations>();
  core::Context ctx = core::Context::Background();
  controller::UserInfoClients clients;
  std::string socket;
  iox::CloseFunc closer;
  core::CancelFunc cancel;
  std::thread runner;
  std::string korvane_token;
  std::string kpx_token;
  std::string headers;
};

Env* env = nullptr;

// The outbound calls per request of the run, as a counter of the benchmark.
void CountCalls(benchmark::State& state, size_t before) {
  state.counters["outbound_calls_per_request"] =
      static_cast<double>(env->Outbound() - before) / static_cast<double>(state.iterations());
}

void BM_UserInfoRoute(benchmark::State& state) {
  auto c = httpfake::RawClient::ConnectUnix(env->socket);
  if (!c.ok()) {
    state.SkipWithError(c.error().text().c_str());
    return;
  }
  const size_t before = env->Outbound();
  for (auto _ : state) {
    c->SendRequest("GET", std::string(ctrlapiunit::kBasePath) + "/user_info", {}, env->headers);
    auto res = c->ReadResponse();
    if (!res.ok() || res->status != 200) {
      state.SkipWithError(res.ok() ? res->body.c_str() : res.error().text().c_str());
      return;
    }
  }
  CountCalls(state, before);
}

void BM_DirectCalls(benchmark::State& state) {
  const logic::Registration& reg = env->rows->list.front();
  const backup_account_server::ClientCredentials credentials(*reg.client_id, *reg.client_secret);
  const uuidx::UUID user = *uuidx::UUID::Parse(kUserID);
  const size_t before = env->Outbound();
  for (auto _ : state) {
    auto roles = env->clients.keystone_roles(env->ctx, env->kpx_token);
    auto token = env->clients.account_server(reg, std::nullopt)->GetToken(env->ctx, credentials);
    if (!roles.ok() || !token.ok()) {
      state.SkipWithError("direct call failed");
      return;
    }
    auto got = env->clients.account_server(reg, token->access_token)->GetUser(env->ctx, user);
    if (!got.ok()) {
      state.SkipWithError(got.error().text().c_str());
      return;
    }
  }
  CountCalls(state, before);
}

void RegisterRound() {
  for (auto [name, fn] :
       {std::pair{kBaseline, &BM_DirectCalls}, std::pair{kMeasured, &BM_UserInfoRoute}}) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(kRequests)->UseRealTime()->Unit(
        benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto e = std::make_unique<Env>();
  env = e.get();
  // Warm: the issuer's keys are fetched by the first request.
  {
    auto c = httpfake::RawClient::ConnectUnix(env->socket);
    if (!c.ok()) return 1;
    c->SendRequest("GET", std::string(ctrlapiunit::kBasePath) + "/user_info", {}, env->headers);
    auto res = c->ReadResponse();
    if (!res.ok() || res->status != 200) {
      std::fprintf(stderr, "warm-up request failed: %s\n",
                   res.ok() ? res->body.c_str() : res.error().text().c_str());
      return 1;
    }
  }
  const std::vector<benchpair::Pair> pairs = {
      {kMeasured, kBaseline, benchpair::Figure::kTimePerIteration, "<= 1.15"},
      {kMeasured, kBaseline, benchpair::Figure::kCounter, "1.00 (the same calls)",
       "outbound_calls_per_request"},
  };
  const int rc = benchpair::Main(argc, argv, kRounds, pairs, RegisterRound);
  env = nullptr;
  return rc;
}
