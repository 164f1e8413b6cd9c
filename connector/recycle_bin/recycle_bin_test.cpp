// The three operations against the compute fake's state machine, on the fake clock: each
// transition of the fake takes 2 s, the recycle bin reads a server every 30 s.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/status_error.h"
#include "connector/recycle_bin/customer_disabler.h"
#include "connector/recycle_bin/customer_enabler.h"
#include "connector/recycle_bin/server_poll.h"
#include "connector/recycle_bin/soft_deleter.h"
#include "pkg/clocking/fake_clock.h"
#include "testing/clock_driver.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/error_matchers.h"

namespace recycle_bin {
namespace {

using namespace std::chrono_literals;
using clusterfake::Nova;
using Schedule = std::vector<std::pair<clocking::Duration, Nova::Step>>;

// The project IDs also serve as names, and the error texts below spell them out
// (project_id=p-customer, system project p-va).
const std::string kCustomer = "p-customer";
const std::string kVAProject = "p-va";

// A fake cluster on the fake clock whose transitions take 2 s each, a customer project and a
// project for the VA.
struct BinEnv {
  BinEnv() {
    // With 2 s transitions and 30 s polls, a transition the recycle bin starts is over before its
    // first poll, which the call-count test relies on.
    nova().SetTransitionTime(2s);
    // Both projects are of the connector's domain, whose projects the connector may log in to.
    for (const std::string& p : {kCustomer, kVAProject}) {
      env.cluster.identity().Add("projects",
                                 {{"id", p}, {"name", p}, {"domain_id", env.domain_id}});
    }
  }

  Nova& nova() { return env.cluster.nova(); }

  // A server of `project` in `status` (with `task`), following `schedule` from now.
  std::string AddVM(const std::string& name, const std::string& status,
                    const std::string& task = "", const Schedule& schedule = {},
                    const std::string& project = kCustomer) {
    const std::string id = nova().AddServer(name, status, task);
    // tenant_id puts the server into `project`'s listing; the test with another project's VM
    // checks that the customer listing skips it.
    nova().SetServerField(id, "tenant_id", project);
    // With no schedule, the server keeps its given state unless the recycle bin acts on it.
    if (!schedule.empty()) nova().ScheduleServer(id, schedule);
    return id;
  }
  std::string AddVA(const std::string& status, const std::string& task = "",
                    const Schedule& schedule = {}) {
    va_ = AddVM("va", status, task, schedule, kVAProject);
    return va_;
  }
  // Positional: kCustomer, "Default", kVAProject, va_. va_ stays empty until AddVA, so a test that
  // never calls it gets a config without a VA.
  Config Cfg() const { return {kCustomer, "Default", kVAProject, va_}; }

  // "STATUS" or "STATUS/task", "gone" for a server that no longer exists.
  std::string StateOf(const std::string& id) {
    const nlohmann::json o = nova().ServerObject(id);
    if (o.is_null()) return "gone";
    // A missing or null task_state adds no suffix, giving "ACTIVE" but "SHUTOFF/powering-on".
    const nlohmann::json task = o.value("OS-EXT-STS:task_state", nlohmann::json());
    return o.value("status", "") + (task.is_null() ? "" : "/" + task.get<std::string>());
  }

  // Runs `op` while time moves from one timer to the next (a poll, a transition's wait).
  core::Error Run(const std::function<core::Error()>& op) {
    // Set in advance, so a run whose op is never called fails its assertion instead of passing.
    core::Error err = core::New("not run");
    tmtest::AdvanceWhileWaiting(
        clock, [&] { err = op(); }, kPollInterval);
    return err;
  }
  // The one-hour default is far longer than any schedule in the cases; the failure test passes 10
  // min.
  core::Error Disable(clocking::Duration timeout = 1h) {
    return Run([&] {
      return NewCustomerDisabler(env.hub, timeout).DisableCustomerProject(env.ctx, Cfg());
    });
  }
  core::Error SoftDelete(clocking::Duration timeout = 1h) {
    return Run(
        [&] { return NewSoftDeleter(env.hub, timeout).SoftDeleteCustomerProject(env.ctx, Cfg()); });
  }
  core::Error Enable(clocking::Duration timeout = 1h) {
    return Run(
        [&] { return NewCustomerEnabler(env.hub, timeout).EnableCustomerProject(env.ctx, Cfg()); });
  }

  // Changes (actions) sent since the last call.
  std::vector<std::string> Changes() {
    std::vector<std::string> log = env.cluster.faults().Log();
    // Clears the log so the next call sees only the next run's requests, which the second-run
    // checks need.
    env.cluster.faults().Reset();
    return log;
  }

  clocking::FakeClock clock;
  // Built on `clock`, the same fake clock the test advances, which the operation's deadline also
  // reads through the hub.
  clusterfake::HubEnv env{&clock};
  std::string va_;
};

void Expand(std::string& text, const std::string& id) {
  // Replaces every "{id}", and each replacement searches again from the start of the text.
  for (size_t at; (at = text.find("{id}")) != std::string::npos;) text.replace(at, 4, id);
}

std::string Action(const std::string& id) {
  // All server actions share this path, so counting it counts the actions sent to one server,
  // whatever their kind.
  return "POST " + std::string(Nova::kPath) + "/servers/" + id + "/action";
}

// One case type serves both the disable table and the soft-delete table.
struct StateCase {
  std::string name;
  std::string status;
  std::string task;
  Schedule schedule;  // what the server does by itself meanwhile
  // Read only by the soft-delete test, which clears the image.
  bool volume_backed;
  std::string want;  // the server's state when the operation has returned
  size_t actions;    // actions sent to it
};

// Each case holds one customer VM in the given state and an active VA. Disable must leave the VA
// off and the VM in `want`, and a second disable must send nothing.
TEST(RecycleBin, DisableStopsEveryRunningVMAndWaitsForTheBusyOnesUntilTheyAreOff) {
  // Schedule offsets count from when the VM is added. For example, "powering off but running on"
  // returns to ACTIVE at 40 s, so the wait ends at rest but not off, and one stop is sent.
  const std::vector<StateCase> cases = {
      {"running", "ACTIVE", "", {}, false, "SHUTOFF", 1},
      {"off already", "SHUTOFF", "", {}, false, "SHUTOFF", 0},
      {"shelved already", "SHELVED_OFFLOADED", "", {}, false, "SHELVED_OFFLOADED", 0},
      {"in error: not stoppable, at rest", "ERROR", "", {}, false, "ERROR", 0},
      // Only a person ends these: at rest, skipped at once instead of waited for.
      {"in rescue: not stoppable, at rest", "RESCUE", "", {}, false, "RESCUE", 0},
      {"resized, awaiting confirmation", "VERIFY_RESIZE", "", {}, false, "VERIFY_RESIZE", 0},
      {"powering off: waited for until off",
       "ACTIVE",
       "powering-off",
       {{40s, {"SHUTOFF"}}},
       false,
       "SHUTOFF",
       0},
      {"powering off but running on: waited for, then stopped",
       "ACTIVE",
       "powering-off",
       {{40s, {"ACTIVE"}}},
       false,
       "SHUTOFF",
       1},
      {"shelving: waited for until shelved",
       "ACTIVE",
       "shelving_image_uploading",
       {{10s, {"SHELVED", "shelving_offloading"}}, {50s, {"SHELVED_OFFLOADED"}}},
       false,
       "SHELVED_OFFLOADED",
       0},
      {"rebooting", "REBOOT", "rebooting", {{20s, {"ACTIVE"}}}, false, "SHUTOFF", 1},
      {"resizing",
       "RESIZE",
       "resize_migrating",
       {{40s, {"RESIZE", "resize_finish"}}, {70s, {"ACTIVE"}}},
       false,
       "SHUTOFF",
       1},
      {"building", "BUILD", "spawning", {{45s, {"ACTIVE"}}}, false, "SHUTOFF", 1},
      {"starting", "SHUTOFF", "powering-on", {{5s, {"ACTIVE"}}}, false, "SHUTOFF", 1},
      {"unshelving", "SHELVED_OFFLOADED", "spawning", {{5s, {"ACTIVE"}}}, false, "SHUTOFF", 1},
      {"deleted meanwhile", "ACTIVE", "deleting", {{40s, Nova::Gone()}}, false, "gone", 0},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment per case, so no server or log entry carries over.
    BinEnv t;
    const std::string vm = t.AddVM("vm", c.status, c.task, c.schedule);
    const std::string va = t.AddVA("ACTIVE");
    ASSERT_OK(t.Disable());
    EXPECT_EQ(t.StateOf(vm), c.want) << "done only once at rest";
    EXPECT_EQ(t.StateOf(va), "SHUTOFF");
    const std::vector<std::string> sent = t.Changes();
    // Counts only this VM's actions, since the VA's own stop is in `sent` too.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), Action(vm)), static_cast<long>(c.actions));

    ASSERT_OK(t.Disable()) << "again";
    EXPECT_THAT(t.Changes(), ::testing::IsEmpty()) << "a second run changes nothing";
    EXPECT_EQ(t.StateOf(vm), c.want);
  }
}

// The failing VM is added before `next`, so a failure on it must leave `next` and the VA running.
TEST(RecycleBin, DisableFailureNamesTheVMAndLeavesTheRestUntouched) {
  struct Case {
    std::string name;
    std::string status;
    std::string task;
    Schedule schedule;
    bool stop_ignored;              // the service accepts the stop but does nothing
    std::vector<std::string> want;  // in the error, after "... project_id=p-customer: "
  };
  // For PAUSED and SUSPENDED, the reread after the 409 finds the same status, so the refusal
  // itself is returned. The resize case has no schedule, so the server stays busy until the 10 min
  // deadline.
  const std::vector<Case> cases = {
      {"paused: the service refuses to stop it",
       "PAUSED",
       "",
       {},
       false,
       {"stop server {id}: ", "Cannot 'stop' instance {id} while it is in vm_state paused"}},
      {"suspended",
       "SUSPENDED",
       "",
       {},
       false,
       {"stop server {id}: ", "Cannot 'stop' instance {id} while it is in vm_state suspended"}},
      {"a resize that outlasts the deadline",
       "RESIZE",
       "resize_migrating",
       {},
       false,
       {"server {id} (vm) is still busy (status RESIZE, task state resize_migrating): ",
        "deadline"}},
      {"a stop that is never carried out",
       "ACTIVE",
       "",
       {},
       true,
       {"wait for shutoff server {id}: ", "deadline"}},
      {"error while stopping",
       "ACTIVE",
       "",
       {{40s, {"ERROR", "", Nova::Fault{500, "io", ""}}}},
       true,
       {"wait for shutoff server {id}: server entered ERROR while stopping: {id}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinEnv t;
    const std::string vm = t.AddVM("vm", c.status, c.task, c.schedule);
    const std::string next = t.AddVM("next", "ACTIVE");
    const std::string va = t.AddVA("ACTIVE");
    // The stop gets a 202 while the server is left unchanged, so the shutoff wait runs until the
    // deadline or the scheduled ERROR.
    if (c.stop_ignored) {
      t.env.cluster.keystone().Inject("POST",
                                      std::string(Nova::kPath) + "/servers/" + vm + "/action",
                                      {httpfake::Reply::Status(202)});
    }
    const clocking::Time start = t.clock.Now();
    core::Error err = t.Disable(10min);
    // The deadline may be overrun by at most one poll interval of fake time.
    EXPECT_LE(t.clock.Now() - start, 10min + kPollInterval) << "bounded by the deadline";
    ASSERT_THAT(err,
                tmtest::ErrorHasText("stop customer project VMs with project_id=p-customer: "));
    for (std::string want : c.want) {
      Expand(want, vm);
      EXPECT_THAT(err, tmtest::ErrorHasText(want));
    }
    EXPECT_EQ(t.StateOf(next), "ACTIVE") << "the first failure ends the operation";
    EXPECT_EQ(t.StateOf(va), "ACTIVE");
  }
}

// The same checks as disable, for SoftDelete. The VA starts SHUTOFF and must end shelved, and
// paused and suspended servers, which the stop refuses, are shelved with one action.
TEST(RecycleBin, SoftDeleteShelvesEveryVMOnceItIsAtRest) {
  const std::vector<StateCase> cases = {
      {"running", "ACTIVE", "", {}, false, "SHELVED_OFFLOADED", 1},
      {"running, booted from a volume", "ACTIVE", "", {}, true, "SHELVED_OFFLOADED", 1},
      {"off", "SHUTOFF", "", {}, false, "SHELVED_OFFLOADED", 1},
      {"paused", "PAUSED", "", {}, false, "SHELVED_OFFLOADED", 1},
      {"suspended", "SUSPENDED", "", {}, true, "SHELVED_OFFLOADED", 1},
      {"shelved already", "SHELVED_OFFLOADED", "", {}, false, "SHELVED_OFFLOADED", 0},
      {"in error: at rest, cannot be shelved", "ERROR", "", {}, false, "ERROR", 0},
      {"in rescue: at rest, cannot be shelved", "RESCUE", "", {}, false, "RESCUE", 0},
      {"resized, awaiting confirmation", "VERIFY_RESIZE", "", {}, false, "VERIFY_RESIZE", 0},
      {"powering off: shelved once off",
       "ACTIVE",
       "powering-off",
       {{40s, {"SHUTOFF"}}},
       false,
       "SHELVED_OFFLOADED",
       1},
      {"shelving: waited for, not shelved twice",
       "ACTIVE",
       "shelving_image_uploading",
       {{10s, {"SHELVED", "shelving_offloading"}}, {50s, {"SHELVED_OFFLOADED"}}},
       false,
       "SHELVED_OFFLOADED",
       0},
      {"rebooting", "REBOOT", "rebooting", {{20s, {"ACTIVE"}}}, false, "SHELVED_OFFLOADED", 1},
      {"deleted meanwhile", "ACTIVE", "deleting", {{40s, Nova::Gone()}}, false, "gone", 0},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    BinEnv t;
    const std::string vm = t.AddVM("vm", c.status, c.task, c.schedule);
    // An empty image field makes the server volume-backed in the fake.
    if (c.volume_backed) t.nova().SetServerField(vm, "image", "");
    const std::string va = t.AddVA("SHUTOFF");
    ASSERT_OK(t.SoftDelete());
    EXPECT_EQ(t.StateOf(vm), c.want);
    EXPECT_EQ(t.StateOf(va), "SHELVED_OFFLOADED");
    const std::vector<std::string> sent = t.Changes();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), Action(vm)), static_cast<long>(c.actions));

    ASSERT_OK(t.SoftDelete()) << "again";
    EXPECT_THAT(t.Changes(), ::testing::IsEmpty()) << "a second run changes nothing";
  }
}

// A 409 on shelve is sent once more after a wait, and a second 409 fails with "after retry". A 500
// whose body mentions 409 fails at once, so the choice rests on the status code and not on the
// text.
TEST(RecycleBin, ShelveRefusedWith409IsSentOnceMoreAndOnlyA409Counts) {
  struct Case {
    std::string name;
    std::vector<httpfake::Reply> first_replies;  // answers to the first shelve requests
    std::string want;                            // empty: success
    size_t shelves;                              // shelve requests sent
  };
  const std::string conflict =
      R"({"conflictingRequest":{"code":409,"message":"Cannot 'shelve' instance while it is in task_state rebooting"}})";
  const std::string fault_409 =
      R"({"computeFault":{"code":500,"message":"backend error 409 while shelving"}})";
  const std::vector<Case> cases = {
      {"one conflict, then accepted", {httpfake::Reply::Json(409, conflict)}, "", 2},
      {"refused twice",
       {httpfake::Reply::Json(409, conflict), httpfake::Reply::Json(409, conflict)},
       "shelve customer project VMs: shelve server {id} after retry: ",
       2},
      {"a fault that mentions 409 is no conflict",
       {httpfake::Reply::Json(500, fault_409)},
       "shelve customer project VMs: shelve server {id}: ",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinEnv t;
    const std::string vm = t.AddVM("vm", "ACTIVE");
    const std::string path = std::string(Nova::kPath) + "/servers/" + vm + "/action";
    // The injected replies answer the first POSTs on the path and later ones reach the fake, so
    // after one conflict the second shelve goes through.
    t.env.cluster.keystone().Inject("POST", path, c.first_replies);
    core::Error err = t.SoftDelete();
    if (c.want.empty()) {
      ASSERT_OK(err);
      EXPECT_EQ(t.StateOf(vm), "SHELVED_OFFLOADED");
      EXPECT_TRUE(t.env.logs.Find("shelve got 409, waiting for stable state before retry"));
    } else {
      std::string want = c.want;
      Expand(want, vm);
      EXPECT_THAT(err, tmtest::ErrorHasText(want));
      // In the failing cases no shelve got through, so the VM is still ACTIVE.
      EXPECT_EQ(t.StateOf(vm), "ACTIVE");
    }
    const std::vector<std::string> sent = t.Changes();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), Action(vm)), static_cast<long>(c.shelves));
  }
}

TEST(RecycleBin, EnableWakesTheVAOnlyAndLeavesTheCustomerVMsAsTheyAre) {
  struct Case {
    std::string name;
    std::string status;
    std::string task;
    Schedule schedule;
    std::string want_error;  // empty: success
    std::string want;        // the VA's state when the operation has returned
  };
  // A start is sent and not waited for, which leaves SHUTOFF/powering-on, while an unshelve is
  // waited for until ACTIVE.
  const std::vector<Case> cases = {
      {"shelved: unshelved and waited for until active", "SHELVED_OFFLOADED", "", {}, "", "ACTIVE"},
      {"off: started, not waited for", "SHUTOFF", "", {}, "", "SHUTOFF/powering-on"},
      {"active already", "ACTIVE", "", {}, "", "ACTIVE"},
      {"powering off: started once off",
       "ACTIVE",
       "powering-off",
       {{40s, {"SHUTOFF"}}},
       "",
       "SHUTOFF/powering-on"},
      {"shelving: unshelved once shelved",
       "ACTIVE",
       "shelving",
       {{40s, {"SHELVED_OFFLOADED"}}},
       "",
       "ACTIVE"},
      {"deleted", "ACTIVE", "deleting", {{1s, Nova::Gone()}}, "", "gone"},
      {"in error: the refused start fails",
       "ERROR",
       "",
       {},
       "start VA {id} in system project p-va: start server {id}: ",
       "ERROR"},
      {"in rescue: the refused start fails at once",
       "RESCUE",
       "",
       {},
       "start VA {id} in system project p-va: start server {id}: ",
       "RESCUE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinEnv t;
    // A customer VM that is off and one that is shelved; enable must leave both as they are.
    const std::string off = t.AddVM("off", "SHUTOFF");
    const std::string shelved = t.AddVM("shelved", "SHELVED_OFFLOADED");
    const std::string va = t.AddVA(c.status, c.task, c.schedule);
    core::Error err = t.Enable();
    if (c.want_error.empty()) {
      ASSERT_OK(err);
    } else {
      std::string want = c.want_error;
      Expand(want, va);
      EXPECT_THAT(err, tmtest::ErrorHasText(want));
      // The refused start's cause keeps its HTTP status, 409, through both wrappings.
      EXPECT_EQ(httperr::StatusOf(sdi::Cause(err)), 409);
    }
    EXPECT_EQ(t.StateOf(va), c.want);
    EXPECT_EQ(t.StateOf(off), "SHUTOFF");
    EXPECT_EQ(t.StateOf(shelved), "SHELVED_OFFLOADED");
    // Failed cases skip the second run.
    if (err) continue;

    // Lets the pending powering-on finish (a 2 s transition), so the second enable finds the VA
    // ACTIVE and sends nothing.
    t.clock.Advance(1min);  // a start under way ends
    t.Changes();
    ASSERT_OK(t.Enable()) << "again";
    EXPECT_THAT(t.Changes(), ::testing::IsEmpty()) << "a second run changes nothing";
  }
}

TEST(RecycleBin, WithoutAVAOnlyTheCustomerVMsAreHandledAndEnableIsRefused) {
  BinEnv t;
  const std::string vm = t.AddVM("vm", "ACTIVE");
  // A server of another project (the VAs' one) that the customer's listing does not show.
  const std::string other = t.AddVM("va-of-someone", "ACTIVE", "", {}, kVAProject);
  ASSERT_OK(t.Disable());
  EXPECT_EQ(t.StateOf(vm), "SHUTOFF");
  EXPECT_EQ(t.StateOf(other), "ACTIVE");
  auto listed = t.env.logs.Find("listing project VMs for stopping");
  ASSERT_TRUE(listed.has_value());
  // Only `vm` is counted, because the other project's server is not in the customer-scoped
  // listing.
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*listed, "vm-count"), "1");

  ASSERT_OK(t.SoftDelete());
  EXPECT_EQ(t.StateOf(vm), "SHELVED_OFFLOADED");
  EXPECT_EQ(t.StateOf(other), "ACTIVE");

  t.Changes();
  // Enable checks for a VA first, so it fails before any login or request.
  EXPECT_EQ(t.Enable().text(), "VA ID is empty");
  EXPECT_THAT(t.Changes(), ::testing::IsEmpty());
}

// An empty customer project is not a failure: the listing logs 0 and the VA is still stopped.
TEST(RecycleBin, AnEmptyProjectGoesOnWithTheVA) {
  BinEnv t;
  const std::string va = t.AddVA("ACTIVE");
  ASSERT_OK(t.Disable());
  auto listed = t.env.logs.Find("listing project VMs for stopping");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*listed, "vm-count"), "0");
  EXPECT_EQ(t.StateOf(va), "SHUTOFF");
}

TEST(RecycleBin, ComputeCallsPerVMDoNotGrowWithTheNumberOfVMs) {
  // Per VM: its read, one poll after its action (a transition is over before the first poll)
  // and the action; per project: one listing, whatever its size.
  struct Counts {
    size_t lists = 0, reads = 0, actions = 0;
  };
  auto run = [](size_t vms, bool shelve) {
    BinEnv t;
    for (size_t i = 0; i < vms; ++i) t.AddVM("vm-" + std::to_string(i), "ACTIVE");
    const std::string detail = std::string(Nova::kPath) + "/servers/detail";
    const std::string one = std::string(Nova::kPath) + "/servers/";
    // A 24 h timeout keeps the deadline out of the counts.
    EXPECT_OK(shelve ? t.SoftDelete(24h) : t.Disable(24h));
    Counts c;
    for (const httpfake::Recorded& r : t.env.cluster.OpenStackRequests()) {
      if (r.method == "GET" && r.path == detail) {
        ++c.lists;
      } else if (r.method == "GET" && r.path.rfind(one, 0) == 0) {
        ++c.reads;
      } else if (r.method == "POST" && r.path.rfind(one, 0) == 0) {
        ++c.actions;
      }
    }
    return c;
  };
  for (bool shelve : {false, true}) {
    SCOPED_TRACE(shelve ? "soft delete" : "disable");
    for (size_t vms : {size_t{3}, size_t{30}}) {
      SCOPED_TRACE(vms);
      const Counts c = run(vms, shelve);
      EXPECT_EQ(c.lists, 1u);
      // Two reads per VM, the read before its action and one poll after it: 3 VMs give 6 reads and
      // 30 give 60.
      EXPECT_EQ(c.reads, 2 * vms);
      EXPECT_EQ(c.actions, vms);
    }
  }
}

}  // namespace
}  // namespace recycle_bin
