/*
 * Drives agent control against a temporary Postgres database, a fake cluster and a fake cloud
 * server, with a fake clock behind the restart back-off. Most tests replace the agent unit with
 * Units, which records each unit's domain, start count and running state, so assertions can wait
 * until the running client ids match the registration rows. CountingHub and SwitchableModel wrap
 * the real hub and model to count scoped logins and closes, and to make the registration listing
 * fail on demand. Tests arrange rows, call Start, publish registration-changed events to trigger
 * reconciles, and TearDown's Stop cancels the loop and runs the closer.
 */
#include "connector/internal/unit/agentctlunit/agentctlunit.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "connector/internal/events/events.h"
#include "connector/internal/unit/agentctlunit/unit_id.h"
#include "connector/internal/unit/agentunit/agentunit.h"
#include "connector/internal/unitenv/record.h"
#include "connector/internal/zarnvelt/hub.h"
#include "pkg/clients/accountsrv/metrics.h"
#include "pkg/clients/prometheus/api.h"
#include "pkg/clients/taskmanager/tmc/client.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/logcore/context.h"
#include "pkg/scribe/composite_collector.h"
#include "testing/cloudfake/idp_token_endpoint.h"
#include "testing/cloudfake/task_manager.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/pg/temp_database.h"

namespace agentctlunit {
namespace {

using namespace std::chrono_literals;

// Upper bound for every Eventually poll in real time; waits on the fake clock only move when a
// test advances it.
constexpr auto kWait = 10s;

// The cluster's OpenStack hub, counting the scoped logins it made and those closed again.
class CountingHub final : public openstack::Hub {
 public:
  explicit CountingHub(std::shared_ptr<openstack::Hub> inner) : inner_(std::move(inner)) {}

  sdi::BlockStorageService Cinder() const override { return inner_->Cinder(); }
  sdi::ImageService Glance() const override { return inner_->Glance(); }
  sdi::Facade Gnocchi() const override { return inner_->Gnocchi(); }
  sdi::IdentityService Keystone() const override { return inner_->Keystone(); }
  sdi::NetworkService Neutron() const override { return inner_->Neutron(); }
  sdi::ComputeService Nova() const override { return inner_->Nova(); }
  sdi::Facade Placement() const override { return inner_->Placement(); }
  // Counts only successful scoped logins and wraps the returned close so that each close of a
  // unit's scoped client is counted too; a failed login is returned unchanged.
  core::Result<openstack::ScopedHub> Scoped(const core::Context& ctx,
                                            const sdi::Scope& scope) const override {
    auto scoped = inner_->Scoped(ctx, scope);
    if (!scoped.ok()) return scoped;
    ++scoped_;
    openstack::ScopedHub out = *scoped;
    // Captures the shared counter rather than this, so a close that runs late still increments a
    // live counter.
    out.close = [close = scoped->close, closed = closed_] {
      ++*closed;
      close();
    };
    return out;
  }

  int scoped() const { return scoped_; }
  int closed() const { return *closed_; }

 private:
  std::shared_ptr<openstack::Hub> inner_;
  // Mutable because Scoped is const; atomic because logins happen on the loop's side while the
  // test thread reads the count.
  mutable std::atomic<int> scoped_{0};
  std::shared_ptr<std::atomic<int>> closed_ = std::make_shared<std::atomic<int>>(0);
};

// A model whose listing can be made to fail.
class SwitchableModel final : public logic::Model {
 public:
  explicit SwitchableModel(std::shared_ptr<logic::Model> inner) : inner_(std::move(inner)) {}
  // The flag is read on every call, so flipping fail changes the next listing at once; an object
  // handed out before the switch keeps its old behaviour.
  std::shared_ptr<logic::Registrations> Registrations() override {
    if (fail) return std::make_shared<Failing>(inner_->Registrations());
    return inner_->Registrations();
  }
  std::atomic<bool> fail{false};

 private:
  // Forwards everything but the listing by status.
  class Failing final : public logic::Registrations {
   public:
    explicit Failing(std::shared_ptr<logic::Registrations> r) : r_(std::move(r)) {}
    core::Result<logic::Registration> Create(const core::Context& c,
                                             const logic::RegistrationParams& p) override {
      return r_->Create(c, p);
    }
    core::Error Delete(const core::Context& c, const uuidx::UUID& u) override {
      return r_->Delete(c, u);
    }
    core::Result<DeletionStep> BeginDeletion(const core::Context& c, const uuidx::UUID& u,
                                             const DeletionCheck& check) override {
      return r_->BeginDeletion(c, u, check);
    }
    core::Result<std::vector<database::Tenant>> FinishDeletion(const core::Context& c,
                                                               const uuidx::UUID& u) override {
      return r_->FinishDeletion(c, u);
    }
    core::Result<logic::Registration> Get(const core::Context& c, const uuidx::UUID& u) override {
      return r_->Get(c, u);
    }
    core::Result<std::vector<logic::Registration>> List(const core::Context& c) override {
      return r_->List(c);
    }
    core::Result<std::vector<logic::Registration>> ListByStatus(
        const core::Context&, const std::vector<logic::RegistrationStatus>&) override {
      // The one failing method: desired units come from ListByStatus, so only the reconcile's
      // listing fails while Delete and the other writes still reach the database.
      return core::New("database is gone");
    }
    core::Error UpdateRMXRegistration(const core::Context& c, const uuidx::UUID& u,
                                      const uuidx::UUID& rmx, const std::string& id,
                                      const core::Secret& s) override {
      return r_->UpdateRMXRegistration(c, u, rmx, id, s);
    }
    core::Error UpdateHealth(const core::Context& c, const uuidx::UUID& u,
                             const logic::HealthStatus& h) override {
      return r_->UpdateHealth(c, u, h);
    }
    core::Error UpdateOIDCClient(const core::Context& c, const uuidx::UUID& u, const std::string& a,
                                 const std::string& b, const std::string& d, const std::string& e,
                                 const core::Secret& s) override {
      return r_->UpdateOIDCClient(c, u, a, b, d, e, s);
    }
    core::Error UpdateOIDCClientCredentials(const core::Context& c, const uuidx::UUID& u,
                                            const std::string& id, const core::Secret& s) override {
      return r_->UpdateOIDCClientCredentials(c, u, id, s);
    }
    core::Error UpdatePartnerInfo(const core::Context& c, const uuidx::UUID& u,
                                  const uuidx::UUID& p, const std::string& n) override {
      return r_->UpdatePartnerInfo(c, u, p, n);
    }
    core::Error UpdateSelfServicePanelURL(const core::Context& c, const uuidx::UUID& u,
                                          const std::string& url) override {
      return r_->UpdateSelfServicePanelURL(c, u, url);
    }
    core::Error UpdateStatus(const core::Context& c, const uuidx::UUID& u,
                             const logic::RegistrationStatus& s) override {
      return r_->UpdateStatus(c, u, s);
    }
    core::Error UpdateStatusFrom(const core::Context& c, const uuidx::UUID& u,
                                 const logic::RegistrationStatus& s,
                                 const std::vector<logic::RegistrationStatus>& from) override {
      return r_->UpdateStatusFrom(c, u, s, from);
    }

   private:
    std::shared_ptr<logic::Registrations> r_;
  };

  std::shared_ptr<logic::Model> inner_;
};

// Stands for the agent unit: keeps the domains it was given and which units run. A unit's job
// ends with its context, or at once with `fail_jobs` when set.
class Units {
 public:
  // The domain is stored under its client id when the unit is made, before its job runs; a later
  // unit for the same client id overwrites the entry.
  UnitFactoryFunc Maker() {
    return [this](agentunit::Domain d) {
      std::string client = d.infra_info.client_id;
      {
        std::lock_guard lock(mu_);
        domains_[client] = d;
      }
      return jobx::JobFactory([this, client](const core::Context&) -> core::Result<jobx::Created> {
        // Counts rather than flags, so an old and a new unit of one client id that overlap during
        // a replacement stay correct; starts_ only grows.
        jobx::Job job = [this, client](const core::Context& ctx) -> core::Error {
          {
            std::lock_guard lock(mu_);
            ++running_[client];
            ++starts_[client];
          }
          // With fail_jobs set, the job returns at once with an error, which is how a unit is made
          // to end by itself; otherwise it blocks until cancelled and returns the context's error.
          if (!fail_jobs) ctx.Done().Wait();
          std::lock_guard lock(mu_);
          --running_[client];
          return fail_jobs ? core::New("task unit failed") : ctx.Err();
        };
        return jobx::Created{std::move(job), iox::NopeClose};
      });
    };
  }

  // Only positive counts are reported, so a client whose units have all ended leaves the set while
  // its map entry stays at zero.
  std::set<std::string> Running() const {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const auto& [client, n] : running_) {
      if (n > 0) out.insert(client);
    }
    return out;
  }
  // Zero for a client that never started, which lets tests check that a unit was never made or not
  // restarted.
  int Starts(const std::string& client) const {
    std::lock_guard lock(mu_);
    auto it = starts_.find(client);
    return it == starts_.end() ? 0 : it->second;
  }
  agentunit::Domain DomainOf(const std::string& client) const {
    std::lock_guard lock(mu_);
    // at() throws for a client id that no unit was ever made for, so the test fails instead of
    // getting an empty domain.
    return domains_.at(client);
  }

  std::atomic<bool> fail_jobs{false};

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> running_;
  std::map<std::string, int> starts_;
  std::map<std::string, agentunit::Domain> domains_;
};

class AgentControlTest : public tmtest::PgTest {
 protected:
  // Returns early when the database fixture was skipped or failed; gtest then does not run the
  // test body.
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto opts = db().Options();
    model_ = std::make_shared<SwitchableModel>(
        logic::NewModel(pool(), database::TxOptions{2, false},
                        {opts.client_secret_key, opts.oidc_client_secret_key}));
    // The same counting wrapper goes to zarnvelt::hub and to the domain, so every scoped login by
    // a unit is counted.
    os_ = std::make_shared<CountingHub>(cluster_.hub);
    webcp::API panel = cluster_.panel;
    zv_ = std::make_shared<zarnvelt::hub>(
        os_,
        [] {
          // A Prometheus client pointed at a local address that nothing in these tests serves.
          return prometheus::NewAPI(*urlx::Parse("http://127.0.0.1:9/"),
                                    httpcx::ClientBuilder(clocking::Real()).Build());
        },
        [panel] { return panel; });
    config::Config cfg;
    cfg.cloud.dns_domain = "cloud.test";
    env_ = std::make_shared<unitenv::Record>(cfg, "ZarnVeltConnector", exe::Info{}, registrar_);
  }

  void TearDown() override {
    Stop();
    PgTest::TearDown();
  }

  Domain NewDomain() {
    Domain d;
    d.env = env_;
    d.hcb = httpcx::ClientBuilder(clocking::Real());
    d.zv_hub = zv_;
    d.event_bus = bus_;
    d.model = model_;
    // A non-owning shared_ptr with a no-op deleter, because the fixture owns the database and it
    // must outlive agent control.
    d.db = std::shared_ptr<database::Database>(&Database(), [](database::Database*) {});
    d.openstack = os_;
    // Read when Start builds the domain, so a test that changes clock_in_use_ before Start moves
    // agent control and its units onto that clock.
    d.clock = clock_in_use_;
    return d;
  }

  // Creates agent control with `new_unit` and runs its job in a thread.
  void Start(UnitFactoryFunc new_unit) {
    // Calling the factory registers the collector and subscribes to the bus here, before the loop
    // thread exists.
    auto created = newFactory(NewDomain(), std::move(new_unit))(ctx_);
    ASSERT_OK(created);
    created_ = std::move(*created);
    core::WithCancelResult run = core::WithCancel(ctx_);
    cancel_ = run.cancel;
    // loop_err_ is written only by this thread and read only after join.
    loop_ = std::thread([this, ctx = run.ctx] { loop_err_ = created_.job(ctx); });
  }
  // Stops the job and runs the closer.
  void Stop() {
    // Lets Stop run twice: TearDown calls it again after a test that already stopped, and it does
    // nothing when the loop was never started or was joined by hand.
    if (!loop_.joinable()) return;
    cancel_();
    loop_.join();
    // Cancellation must end the job without error, whatever its units returned.
    EXPECT_OK(loop_err_);
    EXPECT_OK(created_.closer());
  }

  // Without this row, unit creation fails with "configuration not found", which the
  // missing-configuration test relies on.
  void SetConfigRow() {
    database::ZarnVeltConfiguration cfg;
    cfg.domain_id = cluster_.domain_id;
    cfg.domain_name = "Default";
    cfg.va_project_id = "p-va";
    ASSERT_OK(Database().WithTx(ctx_, [&](const core::Context& ctx, database::Executor& ex) {
      return Database().ZarnVeltConfigStore().UpsertConfiguration(ctx, ex, cfg);
    }));
  }

  // A registration with complete credentials in status "registered".
  // `dc`: the datacenter URL; empty: a path of the cloud's server named after the client.
  logic::Registration Register(const std::string& client_id, bool with_partner = true,
                               std::string dc = "") {
    auto regs = model_->Registrations();
    logic::RegistrationParams p;
    // Datacenter URLs are unique among registrations.
    p.datacenter_url = dc.empty() ? cloud_.Url() + "/" + client_id + "/" : dc;
    p.registration_name = client_id;
    auto reg = regs->Create(ctx_, p);
    EXPECT_OK(reg);
    if (!reg.ok()) return {};
    // The client id doubles as the RMX client id and names the secret, so a unit's secret can be
    // matched to its client.
    EXPECT_OK(regs->UpdateRMXRegistration(ctx_, reg->uuid, uuidx::UUID::NewV4(), client_id,
                                          core::Secret("secret-of-" + client_id)));
    if (with_partner) {
      EXPECT_OK(regs->UpdatePartnerInfo(ctx_, reg->uuid, uuidx::UUID::NewV4(), "Partner"));
    }
    EXPECT_OK(regs->UpdateStatus(ctx_, reg->uuid, logic::RegistrationStatus::kRegistered));
    return *reg;
  }

  // True when the families of the cloud clients' metrics are registered: a probe of the same
  // families is refused.
  bool CloudMetricsRegistered() {
    auto probe = scribe::NamedCollector(
        "probe", std::make_shared<scribe::CompositeCollector>(
                     std::vector<std::shared_ptr<scribe::Collector>>{
                         accountsrv::NewMetrics().Collector(), tmc::NewMetrics().Collector()}));
    // A truthy result means the registrar refused the probe because the families are taken; an
    // accepted probe is removed again so the registrar is left unchanged.
    if (registrar_.Register(probe)) return true;
    (void)registrar_.Unregister(probe);  // registered just above
    return false;
  }

  // The restart wait has begun (it begins after the failure was logged).
  ::testing::AssertionResult RestartScheduled() {
    // Pending() counts waits armed on the fake clock; one means the single unit's restart wait has
    // begun.
    return tmtest::Eventually([&] { return clock_.Pending() == 1; }, kWait);
  }

  // Each publish passes through the subscription, which releases every back-off wait and signals a
  // reconcile.
  void Publish() { ASSERT_OK(bus_->Publish(ctx_, events::EventRegistrationChanged())); }

  ::testing::AssertionResult RunningAre(const Units& units, std::set<std::string> want) {
    // Compares whole sets, so an extra unit still running fails the wait just as a missing one
    // does.
    return tmtest::Eventually([&] { return units.Running() == want; }, kWait);
  }

  clusterfake::HubEnv cluster_;
  httpfake::Server cloud_;
  std::shared_ptr<SwitchableModel> model_;
  std::shared_ptr<CountingHub> os_;
  std::shared_ptr<zarnvelt::Hub> zv_;
  // Each fixture has its own registry, so metric families from one test never collide with
  // another's.
  scribe::Registrar registrar_{std::nullopt, "", std::make_shared<scribe::Registry>()};
  std::shared_ptr<unitenv::Record> env_;
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  clocking::FakeClock clock_;
  // The clock of agent control and its units.
  clocking::Clock* clock_in_use_ = &clock_;
  tmtest::LogCapture logs_;
  core::Context ctx_ = logcore::WithLogger(core::Context::Background(), logs_.logger());

  Units units;  // outlives the loop, which TearDown stops
  jobx::Created created_;
  core::CancelFunc cancel_;
  std::thread loop_;
  core::Error loop_err_;
};

// Walks one agent-control instance through an addition, a deletion, a credential change and an
// unrelated edit, checking after each publish that the running units equal the complete registered
// rows.
TEST_F(AgentControlTest, UnitsFollowTheRegistrationRowsAtEveryRegistrationChange) {
  SetConfigRow();
  Register("client-b");  // the primary registration, which outlives its secondaries
  Register("client-a");
  logic::Registration pending;
  {
    // Only a datacenter URL and a name, with no client credentials, so this row can never yield a
    // unit.
    logic::RegistrationParams p;
    p.datacenter_url = cloud_.Url();
    p.registration_name = "pending";
    auto reg = model_->Registrations()->Create(ctx_, p);
    ASSERT_OK(reg);
    pending = *reg;
  }
  Start(units.Maker());
  ASSERT_TRUE(RunningAre(units, {"client-a", "client-b"}));

  // Each unit got its registration's record and a cluster hub of its own, scoped to the
  // connector's domain; the collector of the cloud clients is registered once.
  agentunit::Domain a = units.DomainOf("client-a");
  EXPECT_EQ(a.infra_info.domain_id, cluster_.domain_id);
  EXPECT_EQ(a.infra_info.va_project_id, "p-va");
  EXPECT_EQ(a.infra_info.client_secret.Reveal(), "secret-of-client-a");
  EXPECT_NE(a.zv_hub, zv_);
  EXPECT_NE(a.zv_hub->Openstack(), cluster_.hub);
  ASSERT_NE(a.cloud_hub, nullptr);
  EXPECT_EQ(a.env, env_);
  // One scoped login for each running unit: client-a and client-b.
  EXPECT_EQ(os_->scoped(), 2);
  const std::vector<std::string> logins = cluster_.cluster.LoginScopes();
  EXPECT_EQ(std::count(logins.begin(), logins.end(), R"({"domain":{"id":"d-default"}})"), 3)
      << "the hub's own login and one per unit";
  EXPECT_TRUE(CloudMetricsRegistered());

  // Deleting a registration stops its unit, whose scoped client is closed with it.
  ASSERT_OK(model_->Registrations()->Delete(ctx_, units.DomainOf("client-a").infra_info.infra_id));
  Publish();
  ASSERT_TRUE(RunningAre(units, {"client-b"}));
  // A counted close shows that client-a's unit released its scoped client, not just that it
  // stopped running.
  EXPECT_TRUE(tmtest::Eventually([&] { return os_->closed() == 1; }, kWait));

  // New client credentials: the old unit stops, one with the new client id starts.
  ASSERT_OK(model_->Registrations()->UpdateRMXRegistration(
      ctx_, units.DomainOf("client-b").infra_info.infra_id, uuidx::UUID::NewV4(), "client-b2",
      core::Secret("s2")));
  // The unit key comes from the client id and its secret, so a new client id replaces the unit
  // instead of keeping it.
  Publish();
  ASSERT_TRUE(RunningAre(units, {"client-b2"}));
  // A single start of the old client id shows it was stopped and not restarted.
  EXPECT_EQ(units.Starts("client-b"), 1);

  // Other edits keep the running unit.
  ASSERT_OK(model_->Registrations()->UpdateStatus(ctx_,
                                                  units.DomainOf("client-b2").infra_info.infra_id,
                                                  logic::RegistrationStatus::kRegisteredNoSSO));
  Publish();
  // kRegisteredNoSSO is one of the listed statuses and the key is unchanged, so the same unit
  // keeps running.
  EXPECT_EQ(units.Starts("client-b2"), 1);
  EXPECT_EQ(units.Running(), std::set<std::string>{"client-b2"});

  // The pending registration never had a unit; everything the units logged carries their id.
  EXPECT_EQ(units.Starts(""), 0);
  Stop();
  // The job returns only after its units have ended, so nothing is left running.
  EXPECT_EQ(units.Running(), std::set<std::string>{});
  EXPECT_EQ(os_->closed(), os_->scoped()) << "every scoped client closed";
  EXPECT_FALSE(CloudMetricsRegistered()) << "the closer unregistered them";
}

// A row without a partner id is logged with its reason and skipped; once the partner info is
// written, the next event starts its unit.
TEST_F(AgentControlTest, IncompleteRegistrationStartsOnceCompletedAndChanged) {
  SetConfigRow();
  logic::Registration reg = Register("client-p", /*with_partner=*/false);
  Start(units.Maker());
  ASSERT_TRUE(
      tmtest::Eventually([&] { return logs_.Has("", "skipping incomplete registration"); }, kWait));
  auto rec = logs_.Find("skipping incomplete registration");
  // Log fields are JSON-encoded, hence the quotes.
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "reason"), "\"empty partner id\"");
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "infra-id"), "\"" + reg.uuid.String() + "\"");
  EXPECT_EQ(units.Running(), std::set<std::string>{});

  ASSERT_OK(model_->Registrations()->UpdatePartnerInfo(ctx_, reg.uuid, uuidx::UUID::NewV4(), "P"));
  Publish();
  ASSERT_TRUE(RunningAre(units, {"client-p"}));
}

// A listing error leaves the desired set unknown rather than empty, so the reconcile keeps every
// unit even though a row was deleted meanwhile.
TEST_F(AgentControlTest, FailedListingLeavesTheRunningUnitsAsTheyAre) {
  SetConfigRow();
  Register("client-b");  // the primary registration, which outlives its secondaries
  Register("client-a");
  Start(units.Maker());
  ASSERT_TRUE(RunningAre(units, {"client-a", "client-b"}));

  model_->fail = true;
  ASSERT_OK(model_->Registrations()->Delete(ctx_, units.DomainOf("client-a").infra_info.infra_id));
  Publish();
  ASSERT_TRUE(tmtest::Eventually(
      [&] { return logs_.Has("", "failed to list registrations for desired agent units"); },
      kWait));
  EXPECT_EQ(units.Running(), (std::set<std::string>{"client-a", "client-b"}));
  EXPECT_EQ(units.Starts("client-a"), 1);
  // No close: client-a's unit was not stopped.
  EXPECT_EQ(os_->closed(), 0);

  // Once listing works again, the next event removes the deleted row's unit.
  model_->fail = false;
  Publish();
  ASSERT_TRUE(RunningAre(units, {"client-b"}));
}

// Without the configuration row, unit creation fails and is logged as a warning. The back-off
// retries it after one second, and an event retries it at once.
TEST_F(AgentControlTest, MissingConfigurationRowFailsTheSetupUntilARetryFindsIt) {
  Register("client-a");
  Start(units.Maker());
  ASSERT_TRUE(tmtest::Eventually([&] { return logs_.Has("agent", "create failed"); }, kWait));
  auto rec = logs_.Find("create failed", "agent");
  EXPECT_EQ(rec->level, logcore::Level::kWarn);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "reason"), "\"configuration not found\"");
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "unit-id"), "\"" + UnitID("client-a") + "\"");
  EXPECT_EQ(os_->scoped(), 0) << "no login before the configuration is known";

  // Still missing at the first retry, one second later.
  ASSERT_TRUE(RestartScheduled());
  logs_.Clear();
  // Exactly the one-second wait, so advancing the fake clock fires the armed retry.
  clock_.Advance(1s);
  ASSERT_TRUE(tmtest::Eventually([&] { return logs_.Has("agent", "create failed"); }, kWait));
  EXPECT_EQ(units.Running(), std::set<std::string>{});

  // A registration-changed event tries again at once, without waiting for the back-off.
  SetConfigRow();
  // The event releases the back-off wait, so the unit starts without the clock being advanced.
  Publish();
  ASSERT_TRUE(RunningAre(units, {"client-a"}));
}

// A unit whose job returns an error is logged at error level and its scoped client is closed. It
// is then restarted after one second with no event.
TEST_F(AgentControlTest, UnitThatEndsByItselfIsRestartedAfterItsBackoff) {
  SetConfigRow();
  Register("client-a");
  units.fail_jobs = true;
  Start(units.Maker());
  ASSERT_TRUE(tmtest::Eventually([&] { return logs_.Has("agent", "failed"); }, kWait));
  auto rec = logs_.Find("failed", "agent");
  EXPECT_EQ(rec->level, logcore::Level::kError);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "unit-id"), "\"" + UnitID("client-a") + "\"");
  ASSERT_TRUE(tmtest::Eventually([&] { return os_->closed() == 1; }, kWait))
      << "the ended unit was closed";
  EXPECT_EQ(units.Starts("client-a"), 1);

  // Restarted one second later, without any event.
  units.fail_jobs = false;
  ASSERT_TRUE(RestartScheduled());
  // One millisecond short of the wait leaves the timer armed; the last millisecond fires it.
  clock_.Advance(999ms);
  EXPECT_EQ(clock_.Pending(), 1u) << "not yet";
  clock_.Advance(1ms);
  ASSERT_TRUE(RunningAre(units, {"client-a"}));
  // Two starts: the failed one and the restart.
  EXPECT_EQ(units.Starts("client-a"), 2);
}

// Once the loop has returned, publishing must not block, even though the subscription lasts until
// the closer runs.
TEST_F(AgentControlTest, PublisherIsNotHeldOnceTheLoopHasReturned) {
  Start(units.Maker());
  // Stopped by hand rather than through Stop, so the closer has not run yet when events are
  // published.
  cancel_();
  loop_.join();
  EXPECT_OK(loop_err_);
  // The subscription lives until the closer runs; nobody reads the queue any more.
  core::WithCancelResult publisher_ctx = core::WithCancel(ctx_);
  std::atomic<bool> done{false};
  // If the handler held a publisher, done would stay false until the cancel below.
  std::thread publisher([&] {
    for (int i = 0; i < 3; ++i) {
      (void)bus_->Publish(publisher_ctx.ctx, events::EventRegistrationChanged());
    }
    done = true;
  });
  EXPECT_TRUE(tmtest::Eventually([&] { return done.load(); }, kWait));
  publisher_ctx.cancel();  // lets a held publisher go, so the test ends
  publisher.join();
  // Run here because Stop finds loop_ already joined and returns without calling the closer.
  EXPECT_OK(created_.closer());
}

// The real agent unit over the fakes: it polls the registration's task queue with the
// registration's token, runs the tasks it gets and its usage job under the unit's logger,
// until its registration is deleted; its scoped client is closed with it.
TEST_F(AgentControlTest, RealAgentUnitRunsUntilItsRegistrationGoes) {
  // The fake IdP grants tokens to this client id and secret, which match what Register writes.
  cloudfake::IdpTokenEndpoint idp(cloud_);
  idp.SetClient("client-a", "secret-of-client-a");
  cloudfake::TaskManager tm(cloud_, {.max_hold = 100ms});
  SetConfigRow();
  // The datacenter URL is passed explicitly, so the unit's cloud clients address the fake server.
  logic::Registration reg = Register("client-a", true, cloud_.Url() + "/");
  clock_in_use_ = clocking::Real();  // the listener's and the consumers' waits run on it
  // The real agent unit factory takes the place of Units here.
  Start(agentunit::NewFactory);
  // At least two polls show the unit polls again after a held request returns.
  ASSERT_TRUE(tmtest::Eventually([&] { return tm.Polls() >= 2; }, kWait));
  const std::vector<std::string> tokens = tm.PollTokens();
  EXPECT_EQ(tokens.front().rfind("hdr.root#1.", 0), 0u) << tokens.front();
  // A task goes through the unit's task unit: one of a type it does not know fails there.
  cloudfake::TaskManager::QueuedTask task;
  task.id = 7;
  task.type = "no-such-type";
  tm.Enqueue(task);
  // The completion the unit reports for the task carries the UnknownProvisioningTaskType error.
  ASSERT_TRUE(tm.WaitFor(7, [](const auto& rec) { return !rec.completions.empty(); }));
  EXPECT_NE(tm.Task(7).completions.front().find("UnknownProvisioningTaskType"), std::string::npos)
      << tm.Task(7).completions.front();
  ASSERT_TRUE(tmtest::Eventually(
      [&] { return logs_.Find("starting usage collection job").has_value(); }, kWait));
  auto rec = logs_.Find("starting usage collection job");
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "unit-id"), "\"" + UnitID("client-a") + "\"");
  EXPECT_EQ(os_->scoped(), 1);
  // The unit's task-manager requests are counted in the shared families under its unit id.
  std::set<std::string> groups;
  // Gathers the group label of every task-manager sample of http_requests_total; it must be the
  // unit's id alone.
  for (const auto& fam : registrar_.Gatherer()->Collect()) {
    if (fam.name != "http_requests_total") continue;
    for (const auto& metric : fam.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : metric.label) labels[l.name] = l.value;
      if (labels["module"] == "task-manager") groups.insert(labels["group"]);
    }
  }
  EXPECT_EQ(groups, std::set<std::string>{UnitID("client-a")});

  ASSERT_OK(model_->Registrations()->Delete(ctx_, reg.uuid));
  Publish();
  // After the row is deleted and an event published, the close of the unit's scoped client shows
  // the unit has ended.
  ASSERT_TRUE(tmtest::Eventually([&] { return os_->closed() == 1; }, kWait));
  EXPECT_EQ(tm.OpenPolls(), 0);
  const int64_t polls = tm.Polls();
  // Expected to time out: no new poll arrives within 300ms.
  EXPECT_FALSE(tmtest::Eventually([&] { return tm.Polls() > polls; }, 300ms))
      << "the unit no longer polls";
  EXPECT_FALSE(logs_.Has("agent", "failed")) << "stopped by cancellation: nothing logged";
}

// The cloud clients' metrics are one collector named "http-client-cloud" in the registrar's
// log, registered when agent control is created and removed by its closer.
TEST(AgentControlMetricsTest, CloudClientMetricsAreOneCollectorNamedHttpClientCloud) {
  tmtest::LogCapture logs;
  scribe::Registrar registrar(logs.logger(), "", std::make_shared<scribe::Registry>());
  Domain d;
  d.env = std::make_shared<unitenv::Record>(config::Config{}, "ZarnVeltConnector", exe::Info{},
                                            registrar);
  d.event_bus = eventbus::New();
  auto created = newFactory(
      d, [](agentunit::Domain) { return jobx::JobFactory(); })(core::Context::Background());
  ASSERT_OK(created);
  auto registered = logs.Find("register metrics collectors", "scribe");
  ASSERT_TRUE(registered);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*registered, "collectors"), R"(["http-client-cloud"])");
  EXPECT_FALSE(logs.Find("unregister metrics provider", "scribe"));
  // The units' counters of tasks that cannot be completed and of usage runs without a report
  // are part of it, each reason shown from the start.
  const std::string text = prometheus::TextSerializer().Serialize(registrar.Gatherer()->Collect());
  EXPECT_NE(text.find("task_manager_unreadable_tasks_total{reason=\"no_id\"} 0"), std::string::npos)
      << text;
  EXPECT_NE(text.find("usage_reports_skipped_total{reason=\"measurement_failed\"} 0"),
            std::string::npos)
      << text;

  EXPECT_OK(created->closer());
  auto removed = logs.Find("unregister metrics provider", "scribe");
  ASSERT_TRUE(removed);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*removed, "collector"), R"("http-client-cloud")");
}

}  // namespace
}  // namespace agentctlunit
