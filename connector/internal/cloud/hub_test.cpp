/*
 * Tests Hub against a fake cloud: one HTTP server holds a token endpoint, a credential store and
 * an account server. The Cloud fixture builds the token getter and a client builder with its own
 * metrics collector. It makes hubs whose account-server and task-manager clients report to
 * separate collectors. The tests check that each client is built once and shared, and that tokens
 * are reused and renewed on refusal. They also check where the store lies under the datacenter
 * path, which metrics and headers each client uses, that scoped hubs ask for scoped tokens, and
 * that TaskManager needs a factory.
 */
#include "connector/internal/cloud/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "connector/internal/zvchttp/client_builder.h"
#include "pkg/clients/endpointmetrics/endpointmetrics.h"
#include "pkg/clocking/clock.h"
#include "pkg/encryption/base64.h"
#include "pkg/http/httpc/apigwhdr/apigwhdr.h"
#include "pkg/logcore/context.h"
#include "pkg/token/agent_scoping_getter.h"
#include "testing/cloudfake/account_server.h"
#include "testing/cloudfake/credential_store.h"
#include "testing/cloudfake/idp_token_endpoint.h"
#include "testing/cloudfake/metric_labels.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace cloud {
namespace {

using cloudfake::IdpTokenEndpoint;

// The log check of the first test searches for these secrets. kDomain shows up in a scoped token
// request as urn:<domain>:tenant-id:<id>.
constexpr char kClientSecret[] = "client-secret-4c1f";
constexpr char kCredSecret[] = "registration-token-9e7d";
constexpr char kDomain[] = "cloud.test";

// A registration's cloud: token endpoint, credential store and account server under one
// datacenter path, and a hub over them whose clients log everything the testing switches
// allow.
class Cloud {
 public:
  // dc_path is appended to the server's URL to make the datacenter URL, and fake_base is where the
  // fakes answer. The tests pass matching pairs, such as "/dc" with "/dc/".
  explicit Cloud(const std::string& dc_path = "", const std::string& fake_base = "/")
      : idp_(server_, fake_base),
        store_(server_, fake_base + "api/credentials_store/"),
        accounts_(server_, fake_base) {
    // Four of the five switches are on; the first test relies on this to search a full log for
    // secrets.
    const zvchttp::TestingSwitches all{false, true, true, true, true};
    token::AgentP p;
    p.id = "client-1";
    p.secret = core::Secret(kClientSecret);
    p.dc = server_.Url() + dc_path;
    // The getter's own client is built without WithMetrics, so its token requests are counted by
    // none of the three collectors.
    p.client =
        zvchttp::NewClientBuilder(all, "tethermill/test", clocking::Real()).WithNoRepeat().Build();
    p.domain = kDomain;
    p.clock = clocking::Real();
    auth_ = *token::NewAgentScopingGetter(p);
    // Hub clients start from this builder, so their requests land in own_ unless the hub wraps
    // them with other metrics.
    hcb_ = zvchttp::NewClientBuilder(all, "tethermill/test", clocking::Real())
               .WithMetrics(endpointmetrics::NewMiddleware(own_));
    dc_ = *urlx::ParseRequestURI(p.dc);
  }

  std::shared_ptr<Hub> NewTestHub(TaskManagerFactory tm = nullptr,
                                  token::Scope scope = token::RootScope()) {
    // The account server and the task manager get their own collectors, so a test can tell which
    // client sent a request.
    Metrics m{endpointmetrics::NewMiddleware(as_), endpointmetrics::NewMiddleware(tm_)};
    return NewHub(dc_, hcb_, m, auth_, std::move(scope), std::move(tm));
  }

  httpfake::Server server_;
  IdpTokenEndpoint idp_;
  cloudfake::CredentialStore store_;
  cloudfake::AccountServer accounts_;
  token::ScopingGetter auth_;
  // The constructor body replaces this value.
  httpcx::ClientBuilder hcb_{clocking::Real()};
  urlx::URL dc_;
  endpointmetrics::Metrics own_ = endpointmetrics::New({"", "own"});
  endpointmetrics::Metrics as_ = endpointmetrics::New({"", "account-server"});
  endpointmetrics::Metrics tm_ = endpointmetrics::New({"", "task-manager"});
  tmtest::LogCapture logs_;
  // Requests made with ctx_ write their log lines into logs_.
  core::Context ctx_ = logcore::WithLogger(core::Context::Background(), logs_.logger());
};

TEST(HubTest, CredStoreReusesOneTokenAndRenewsItWhenRefused) {
  Cloud c;
  c.store_.PutCredential("cred-1", kCredSecret);
  auto hub = c.NewTestHub();
  auto cs = hub->CredStore();
  // The second call returns the same pointer: the client was built once.
  EXPECT_EQ(hub->CredStore(), cs);

  for (int i = 0; i < 2; ++i) {
    auto got = cs->GetCredential(c.ctx_, "cred-1");
    ASSERT_OK(got);
    EXPECT_EQ(got->Data().secret.Reveal(), kCredSecret);
  }
  const std::string first = IdpTokenEndpoint::TokenFor("", 1);
  // Two reads cost one token request, since the client caches the token.
  EXPECT_EQ(c.idp_.Count(), 1u);
  EXPECT_EQ(c.store_.Gate().Tokens(), (std::vector<std::string>{first, first}));
  // The root scope sends no scope parameter.
  EXPECT_EQ(c.idp_.Forms().at(0).Encode(),
            "client_id=client-1&client_secret=" + std::string(kClientSecret) +
                "&grant_type=client_credentials");
  // The store is asked under the empty datacenter path with include_secret=true.
  EXPECT_EQ(c.server_.Requests().back().target,
            "/api/credentials_store/v3/credentials/cred-1?include_secret=true");

  // A refused token is dropped, a new one issued and the request sent once more.
  c.store_.Gate().RefuseToken(first);
  ASSERT_OK(cs->GetCredential(c.ctx_, "cred-1"));
  const std::string second = IdpTokenEndpoint::TokenFor("", 2);
  EXPECT_EQ(c.idp_.Count(), 2u);
  // The third entry is the refused try with the old token, and the fourth is the retry with the
  // new one.
  EXPECT_EQ(c.store_.Gate().Tokens(), (std::vector<std::string>{first, first, first, second}));

  // With every logging switch on, no log line holds a secret or a usable token.
  const std::string log = c.logs_.Text();
  EXPECT_NE(log.find("send request"), std::string::npos);
  // The log does show a token field, so the absence checks below are not passing on an empty log.
  EXPECT_NE(log.find("\"token\":\"hdr.root#1\""), std::string::npos) << log;
  // The credential secret in plain and base64 form, the client secret, both full tokens and their
  // ".sig1" and ".sig2" parts must all be absent.
  for (const std::string& secret :
       {std::string(kCredSecret), encryption::EncodeBase64(kCredSecret), std::string(kClientSecret),
        first, second, std::string(".sig1"), std::string(".sig2")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
}

TEST(HubTest, CredStoreLivesUnderTheDatacenterPath) {
  struct Case {
    std::string dc_path, fake_base;
  } cases[] = {{"", "/"}, {"/", "/"}, {"/dc", "/dc/"}, {"/dc/", "/dc/"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dc_path);
    Cloud c(k.dc_path, k.fake_base);
    c.store_.PutCredential("x", "y");
    ASSERT_OK(c.NewTestHub()->CredStore()->GetCredential(c.ctx_, "x"));
    EXPECT_EQ(c.server_.Requests().back().target,
              k.fake_base + "api/credentials_store/v3/credentials/x?include_secret=true");
  }
}

TEST(HubTest, ConcurrentFirstCallsBuildEachClientOnce) {
  Cloud c;
  std::atomic<int> built{0};
  auto hub = c.NewTestHub([&](const urlx::URL&, const httpc::Client&) {
    ++built;
    return std::any(std::make_shared<int>(built.load()));
  });
  ASSERT_NE(hub->CredStore(), nullptr);
  EXPECT_EQ(built, 0);  // the credential store alone builds no task-manager client

  constexpr int kThreads = 8;
  // The latch releases all eight threads together, so their first TaskManager calls overlap.
  std::latch start(kThreads);
  std::vector<const std::any*> links(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread keeps the address of the hub's stored any. All of them must see one value.
      links[i] = &hub->TaskManager();
    });
  }
  for (auto& t : threads) t.join();
  // The factory ran once despite eight concurrent first calls.
  EXPECT_EQ(built, 1);
  // Every any holds the same shared_ptr, the one made by the single build.
  for (const std::any* l : links) {
    EXPECT_EQ(std::any_cast<std::shared_ptr<int>>(*l),
              std::any_cast<std::shared_ptr<int>>(*links[0]));
  }
}

TEST(HubTest, EachClientHasItsOwnTokenAndMetrics) {
  Cloud c;
  // The fake answers this route so the client the factory received can send to it directly.
  c.server_.On("GET", "/api/task_manager/v2/consumers", httpfake::Reply::Json(200, "[]"));
  c.store_.PutCredential("cred-1", kCredSecret);
  urlx::URL seen_dc;
  auto hub = c.NewTestHub([&](const urlx::URL& dc, const httpc::Client& http) {
    seen_dc = dc;
    // The factory returns the client itself, letting the test send with it.
    return std::any(http);
  });
  httpc::Client tm = std::any_cast<httpc::Client>(hub->TaskManager());
  // The factory receives the datacenter URL unchanged.
  EXPECT_EQ(seen_dc.String(), c.server_.Url());

  // The tenant on the context must reach the X-APIGW-Tenant-ID header through the tenant patch.
  core::Context tenant_ctx = apigwhdr::WithTenantID(c.ctx_, "tenant-9");
  auto resp = tm.Do(
      httpc::NewRequest(tenant_ctx, "GET", c.server_.Url() + "/api/task_manager/v2/consumers"));
  ASSERT_OK(resp);
  (void)(*resp)->body->Close();
  auto sent = c.server_.Requests("GET", "/api/task_manager/v2/consumers").at(0);
  EXPECT_EQ(sent.headers.Get("Authorization"), "Bearer " + IdpTokenEndpoint::TokenFor("", 1));
  EXPECT_EQ(sent.headers.Get("X-APIGW-Tenant-ID"), "tenant-9");
  // Only the task-manager collector counts the request, not the builder's own collector.
  EXPECT_EQ(cloudfake::RequestSeries(*c.tm_.Collector()).size(), 1u);
  EXPECT_TRUE(cloudfake::RequestSeries(*c.own_.Collector()).empty());

  // The credential store's client issues its own token and keeps the builder's metrics.
  ASSERT_OK(hub->CredStore()->GetCredential(c.ctx_, "cred-1"));
  // A second token is issued because the credential store's client has a getter of its own and
  // does not reuse the task manager's token.
  EXPECT_EQ(c.idp_.Count(), 2u);
  EXPECT_EQ(c.store_.Gate().Tokens(), std::vector<std::string>{IdpTokenEndpoint::TokenFor("", 2)});
  auto own = cloudfake::RequestSeries(*c.own_.Collector());
  ASSERT_EQ(own.size(), 1u);
  // The endpoint label puts "*" in place of the credential id.
  EXPECT_EQ(own[0].at("endpoint"), "v3/credentials/*");
  EXPECT_EQ(cloudfake::RequestSeries(*c.tm_.Collector()).size(), 1u);

  // The account server's client has its own wrapper.
  c.accounts_.PutTenant("t-1", R"({"kind":"partner"})");
  auto tenant = hub->AccountServer().Tenants().Tenant("t-1").Get(c.ctx_, false);
  ASSERT_OK(tenant);
  EXPECT_EQ(tenant->data.kind, "partner");
  auto as = cloudfake::RequestSeries(*c.as_.Collector());
  ASSERT_EQ(as.size(), 1u);
  // The account server's request lands in its own collector, labelled with "*" for the tenant id.
  EXPECT_EQ(as[0].at("endpoint"), "tenants/*");
}

TEST(HubTest, ScopedHubsSendTokensOfTheirScope) {
  Cloud c;
  c.store_.PutCredential("cred-1", kCredSecret);
  auto root = c.NewTestHub();
  // The tenant scope makes the token request carry scope urn:cloud.test:tenant-id:t-1.
  auto scoped = root->Scoped(token::TenantScope("t-1"));
  ASSERT_OK(scoped->CredStore()->GetCredential(c.ctx_, "cred-1"));
  const std::string scope = "urn:" + std::string(kDomain) + ":tenant-id:t-1";
  EXPECT_EQ(c.idp_.Forms().at(0).Get("scope"), scope);
  EXPECT_EQ(c.store_.Gate().Tokens(),
            std::vector<std::string>{IdpTokenEndpoint::TokenFor(scope, 1)});
  // The scoped hub built a credential-store client of its own, distinct from the root hub's.
  EXPECT_NE(scoped->CredStore(), root->CredStore());
}

TEST(HubTest, TaskManagerNeedsItsFactory) {
  Cloud c;
  // NewHub accepts a missing factory; only the TaskManager call throws.
  EXPECT_THROW((void)c.NewTestHub()->TaskManager(), std::logic_error);
}

}  // namespace
}  // namespace cloud
