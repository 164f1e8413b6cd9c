/*
 * Tests composeUnit and NewFactory. The compose tests build units from recording layers and check,
 * through a shared trail, when layers end and close and when the subscription callback runs. The
 * NewFactory tests publish registration-changed and count the coordinator's logged failures
 * against a database that refuses every transaction. Each count therefore shows whether the
 * subscription is still alive.
 */
#include "connector/internal/unit/agentunit/agentunit.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "connector/internal/events/events.h"
#include "connector/internal/taskx/task_manager_factory.h"
#include "connector/internal/unitenv/record.h"
#include "pkg/logcore/context.h"
#include "pkg/token/scope.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/clusterfake/zarnvelt_hub.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace agentunit {
namespace {

// What the layers of a unit did, in order.
class Trail {
 public:
  // Locked so that writes from the layers' jobs and closers never overlap the test's reads.
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

// A layer named `name` that runs until its context ends, or until `fail` fires and then ends
// with `err`; its closer and its end are written to the trail.
jobx::JobFactory Layer(Trail& trail, std::string name, core::Signal fail = {},
                       core::Error err = {}) {
  // The lambdas capture the trail by reference, so it must outlive the factory and every job and
  // closer it makes.
  return jobx::JobFactory(
      [&trail, name, fail, err](const core::Context&) -> core::Result<jobx::Created> {
        jobx::Job job = [&trail, name, fail, err](const core::Context& ctx) -> core::Error {
          // Index 0 is the context ending, so a cancelled unit returns the context's error and a
          // fired `fail` returns `err`.
          const int which = core::WaitAny({&ctx.Done(), &fail});
          trail.Add(name + " ended");
          return which == 0 ? ctx.Err() : err;
        };
        iox::CloseFunc closer = [&trail, name]() -> core::Error {
          trail.Add(name + " closed");
          return {};
        };
        return jobx::Created{std::move(job), std::move(closer)};
      });
}

TEST(ComposeUnitTest, LayersStopFromTheTopAndTheFirstErrorInEndingOrderWins) {
  struct Case {
    std::string name;
    bool fail_tasks;  // else: the unit's context is cancelled
    std::vector<std::string> want_trail;
    std::string want_error;
  };
  // Cancelled, the layers end from the top down; when the task layer fails, it ends first and the
  // others follow from the top. Either way the closers run in creation order and the subscription
  // ends last.
  const std::vector<Case> cases = {
      {"cancelled",
       false,
       {"usage ended", "tasks ended", "listener ended", "listener closed", "tasks closed",
        "usage closed", "subscription ended"},
       "context canceled"},
      {"task unit fails",
       true,
       {"tasks ended", "usage ended", "listener ended", "listener closed", "tasks closed",
        "usage closed", "subscription ended"},
       "queue server failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trail trail;
    core::Signal fail;
    // Only the task layer gets the signal and an error, so its error is the one the failing case
    // expects.
    jobx::JobFactory unit = composeUnit(
        {Layer(trail, "listener"), Layer(trail, "tasks", fail, core::New("queue server failed")),
         Layer(trail, "usage")},
        [&trail] { trail.Add("subscription ended"); });
    core::WithCancelResult ctx = core::WithCancel(core::Context::Background());
    auto created = unit(ctx.ctx);
    ASSERT_OK(created);
    if (c.fail_tasks) {
      fail.Fire();
    } else {
      ctx.cancel();
    }
    EXPECT_THAT(created->job(ctx.ctx), tmtest::ErrorHasText(c.want_error));
    EXPECT_OK(created->closer());
    EXPECT_EQ(trail.Items(), c.want_trail);
    // Cancels in the failing case too, where the context was never cancelled, before the next case
    // starts.
    ctx.cancel();
  }
}

TEST(ComposeUnitTest, SubscriptionEndsOnceAlsoWithoutAUnit) {
  // A failed creation closes the layers made so far and ends the subscription.
  {
    Trail trail;
    jobx::JobFactory failing = jobx::JobFactory(
        [](const core::Context&) -> core::Result<jobx::Created> { throw std::runtime_error("x"); });
    jobx::JobFactory unit = composeUnit({Layer(trail, "listener"), Layer(trail, "tasks"), failing},
                                        [&trail] { trail.Add("subscription ended"); });
    EXPECT_THAT(unit(core::Context::Background()), tmtest::ErrorHasText("panic: x"));
    // No job ever ran, so there are no ends, only the two made layers' closers and then the
    // subscription.
    EXPECT_EQ(trail.Items(),
              (std::vector<std::string>{"listener closed", "tasks closed", "subscription ended"}));
  }
  // A factory that goes without having been called ends it as it goes.
  {
    Trail trail;
    {
      // Dropped unused at the block's end; the last holder of the once-only end goes and runs it.
      jobx::JobFactory unit = composeUnit({Layer(trail, "l"), Layer(trail, "t"), Layer(trail, "u")},
                                          [&trail] { trail.Add("subscription ended"); });
    }
    EXPECT_EQ(trail.Items(), std::vector<std::string>{"subscription ended"});
  }
  // Closing the unit ends it once, however long the factory lives on.
  {
    Trail trail;
    jobx::JobFactory unit = composeUnit({Layer(trail, "l"), Layer(trail, "t"), Layer(trail, "u")},
                                        [&trail] { trail.Add("subscription ended"); });
    auto created = unit(core::Context::Background());
    ASSERT_OK(created);
    EXPECT_OK(created->closer());
    // Dropping the result releases the closer's share of the end, and clearing the factory
    // releases the last share. Neither writes a second entry, since the closer already ran it.
    created = core::New("dropped");
    unit = jobx::JobFactory();
    EXPECT_EQ(trail.Items(),
              (std::vector<std::string>{"l closed", "t closed", "u closed", "subscription ended"}));
  }
}

// A database that no transaction reaches: the coordinator's registration-changed handler
// logs its failure, which shows that the handler still runs.
class UnreachableDatabase final : public database::Database {
 public:
  core::Error Close() override { return {}; }
  database::ZarnVeltConfigStore& ZarnVeltConfigStore() override { throw Unused(); }
  const std::shared_ptr<database::Pool>& Inner() override { throw Unused(); }
  database::Registrations& Registrations() override { throw Unused(); }
  database::Tenants& Tenants() override { throw Unused(); }
  database::VADeployments& VADeployments() override { throw Unused(); }
  // Every transaction fails, so the coordinator's handler logs a failure for each event it hears.
  core::Error WithTx(const core::Context&, const database::TxFunc&) override {
    return core::New("database unreachable");
  }
  core::Error WithTxOpts(const core::Context&, std::optional<database::TxOptions>,
                         const database::TxFunc&) override {
    return core::New("database unreachable");
  }

 private:
  // Thrown by the other accessors, so any use of them by the unit shows up as a failing test.
  static std::logic_error Unused() { return std::logic_error("not used by the agent unit"); }
};

// No request of these tests gets as far as asking for a token.
token::ScopingGetter NoTokens() {
  // Every getter fails at once, so a request that did ask for a token could not wait on one.
  return [](const token::Scope&) -> token::Getter {
    return [](const core::Context&, const logcore::Logger&, const token::Fn&) {
      return core::New("no token in this test");
    };
  };
}

class AgentUnitTest : public ::testing::Test {
 protected:
  Domain NewDomain() {
    Domain d;
    d.env = std::make_shared<unitenv::Record>(
        config::Config(), "ZarnVeltConnector", exe::Info{},
        scribe::Registrar(std::nullopt, "", std::make_shared<scribe::Registry>()));
    d.infra_info.domain_id = cluster_.domain_id;
    // NewFactory reads the hub's task manager at setup; these tests never run a job that sends
    // through it.
    d.cloud_hub =
        cloud::NewHub(*urlx::Parse("http://127.0.0.1:9/"), httpcx::ClientBuilder(clocking::Real()),
                      {}, NoTokens(), token::RootScope(), taskx::NewTaskManagerFactory());
    d.zv_hub = clusterfake::NewZarnVeltHub(cluster_);
    d.db = std::make_shared<UnreachableDatabase>();
    d.event_bus = bus_;
    return d;
  }

  // How many registration-changed events reached a coordinator so far.
  int Heard() {
    int n = 0;
    for (const auto& m : logs_.Messages()) {
      // Counted by exact message text: each event a live coordinator hears adds one failure log.
      n += m == "failed to update IDP mappings after registration changed event";
    }
    return n;
  }
  // ASSERT_OK returns only from this helper, so a failed publish shows as a failure and then as a
  // wrong count.
  void Publish() { ASSERT_OK(bus_->Publish(ctx_, events::EventRegistrationChanged())); }

  clusterfake::HubEnv cluster_;
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  tmtest::LogCapture logs_;
  // Declared after logs_, so the capture exists when its logger is taken; events published with
  // this context log into it.
  core::Context ctx_ = logcore::WithLogger(core::Context::Background(), logs_.logger());
};

TEST_F(AgentUnitTest, CoordinatorHearsRegistrationChangesUntilTheUnitCloses) {
  jobx::JobFactory unit = NewFactory(NewDomain());
  Publish();
  // NewFactory subscribes at once, before the factory is ever called.
  EXPECT_EQ(Heard(), 1) << "subscribed as soon as the unit is set up";

  auto created = unit(ctx_);
  ASSERT_OK(created);
  Publish();
  EXPECT_EQ(Heard(), 2);
  // Only the closer ends the subscription here; the job never runs.
  EXPECT_OK(created->closer());  // closed instead of running the job
  Publish();
  EXPECT_EQ(Heard(), 2) << "a closed unit's coordinator hears nothing";
}

TEST_F(AgentUnitTest, UnitDroppedBeforeItsCreationLeavesNoSubscription) {
  {
    jobx::JobFactory unit = NewFactory(NewDomain());
    Publish();
    EXPECT_EQ(Heard(), 1);
  }
  // Dropping the unused factory ran its end, which closed the coordinator, so this event goes
  // unheard.
  Publish();
  EXPECT_EQ(Heard(), 1);
}

}  // namespace
}  // namespace agentunit
