// The Nova fake against recorded answers of the compute service.
#include "testing/clusterfake/nova.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/compute_servers.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "testing/clusterfake/fixture.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace clusterfake {
namespace {

// Each fixture gets a fresh environment and fake. A flavor is added only when the setup names one
// under "flavor", and its id is taken from there. The compute service is opened at the setup's
// "microversion", or with an empty string when the setup has none.
TEST(NovaFake, AnswersAsTheServiceDoes) {
  for (const char* name : {"nova/flavors-list-without-microversion.json",
                           "nova/server-create-without-networks.json"}) {
    SCOPED_TRACE(name);
    tmtest::SdiEnv env;
    Nova nova(env.keystone, &env.clock);
    auto f = LoadFixture(name);
    ASSERT_OK(f);
    if (f->setup.contains("flavor")) {
      nova.AddFlavor({{"id", f->setup["flavor"]},
                      {"name", "m1.small"},
                      {"ram", 2048},
                      {"disk", 20},
                      {"vcpus", 2}});
    }
    auto c = env.Login();
    ASSERT_OK(c);
    auto got = Replay(env.ctx, c->ComputeService(f->setup.value("microversion", ""), {}).holder(),
                      env.keystone.InternalBase() + "/compute", *f);
    ASSERT_OK(got);
    EXPECT_THAT(Differences(*f, *got), ::testing::IsEmpty());
  }
}

using namespace std::chrono_literals;

// status / vm_state / task_state of a server, "-" for no task.
std::string StateOf(const nlohmann::json& o) {
  // value() with a null default makes an absent task_state and an explicit null look the same, and
  // both print as "-".
  const nlohmann::json task = o.value("OS-EXT-STS:task_state", nlohmann::json());
  return o.value("status", "") + "/" + o.value("OS-EXT-STS:vm_state", "") + "/" +
         (task.is_null() ? "-" : task.get<std::string>());
}

// The constructor logs in and opens the servers at microversion 2.70. A failed login throws,
// because a constructor cannot use ASSERT. nova is declared after env, so its initializer sees a
// keystone and clock that are already built; moving it above env would hand it unbuilt members.
struct NovaStateEnv {
  NovaStateEnv() {
    auto c = env.Login();
    if (!c.ok()) throw std::logic_error(c.error().text());
    servers = c->ComputeService("2.70", {}).Servers();
  }
  // Any action other than stop, start or shelve is sent as unshelve.
  core::Error Act(const std::string& action, const std::string& id) {
    if (action == "stop") return servers.Stop(env.ctx, id);
    if (action == "start") return servers.Start(env.ctx, id);
    if (action == "shelve") return servers.Shelve(env.ctx, id);
    return servers.Unshelve(env.ctx, id);
  }
  tmtest::SdiEnv env;
  Nova nova{env.keystone, &env.clock};
  sdi::ComputeServiceServers servers;
};

TEST(NovaFake, ActionsGoThroughTheServiceStatesOneTransitionTimeEach) {
  struct Case {
    const char* action;
    std::string status;
    bool volume_backed;
    std::vector<std::string> states;  // at once, then one transition time apart
  };
  // States are written as status/vm_state/task_state. A shelve from ACTIVE with an image passes
  // through both image-upload tasks, so it has five states and reaches the last at 8 s. The
  // volume-backed cases skip those tasks and have three.
  const std::vector<Case> cases = {
      {"stop", "ACTIVE", false, {"ACTIVE/active/powering-off", "SHUTOFF/stopped/-"}},
      {"stop", "ERROR", false, {"ERROR/error/powering-off", "SHUTOFF/stopped/-"}},
      {"start", "SHUTOFF", false, {"SHUTOFF/stopped/powering-on", "ACTIVE/active/-"}},
      {"shelve",
       "ACTIVE",
       false,
       {"ACTIVE/active/shelving", "ACTIVE/active/shelving_image_pending_upload",
        "ACTIVE/active/shelving_image_uploading", "SHELVED/shelved/shelving_offloading",
        "SHELVED_OFFLOADED/shelved_offloaded/-"}},
      {"shelve",
       "SHUTOFF",
       true,
       {"SHUTOFF/stopped/shelving", "SHUTOFF/stopped/shelving_offloading",
        "SHELVED_OFFLOADED/shelved_offloaded/-"}},
      {"shelve",
       "PAUSED",
       true,
       {"PAUSED/paused/shelving", "PAUSED/paused/shelving_offloading",
        "SHELVED_OFFLOADED/shelved_offloaded/-"}},
      {"unshelve",
       "SHELVED_OFFLOADED",
       false,
       {"SHELVED_OFFLOADED/shelved_offloaded/unshelving",
        "SHELVED_OFFLOADED/shelved_offloaded/spawning", "ACTIVE/active/-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " from " + c.status);
    NovaStateEnv e;
    e.nova.SetTransitionTime(2s);
    const std::string id = e.nova.AddServer("vm", c.status);
    // An empty "image" makes the server volume-backed, which the cases above show skipping the
    // image-upload task states.
    if (c.volume_backed) e.nova.SetServerField(id, "image", "");
    ASSERT_OK(e.Act(c.action, id));
    // With a 2 s transition time, state i must show at 2i s and still at 2i+1 s, because each pass
    // advances the clock by 1 s twice. For example, the shelve from ACTIVE shows
    // shelving_image_uploading at 4 s and 5 s.
    for (size_t i = 0; i < c.states.size(); ++i) {
      EXPECT_EQ(StateOf(e.nova.ServerObject(id)), c.states[i]) << "after " << 2 * i << " s";
      // Reads in between change nothing: only the clock moves a transition.
      auto got = e.servers.Get(e.env.ctx, id);
      ASSERT_OK(got);
      EXPECT_EQ(got->status + "/" + got->vm_state + "/" +
                    (got->task_state.empty() ? "-" : got->task_state),
                c.states[i]);
      e.env.clock.Advance(1s);
      EXPECT_EQ(StateOf(e.nova.ServerObject(id)), c.states[i]) << "half-way";
      e.env.clock.Advance(1s);
    }
    // The clock now stands at 2n s, one full transition past the last state, and that state must
    // not have moved on.
    EXPECT_EQ(StateOf(e.nova.ServerObject(id)), c.states.back()) << "the last state stays";
  }
}

TEST(NovaFake, ActionNotAllowedNowIsRefusedWith409NamingWhatStandsInItsWay) {
  struct Case {
    const char* action;
    std::string status;
    std::string task;
    std::string why;  // the end of the refusal after "while it is in "
  };
  const std::vector<Case> cases = {
      {"stop", "PAUSED", "", "vm_state paused"},
      {"stop", "SUSPENDED", "", "vm_state suspended"},
      {"stop", "SHUTOFF", "", "vm_state stopped"},
      {"stop", "SHELVED_OFFLOADED", "", "vm_state shelved_offloaded"},
      {"stop", "RESCUE", "", "vm_state rescued"},
      {"stop", "VERIFY_RESIZE", "", "vm_state resized"},
      {"stop", "BUILD", "scheduling", "vm_state building"},
      {"stop", "REBOOT", "rebooting", "task_state rebooting"},
      {"stop", "RESIZE", "resize_migrating", "task_state resize_migrating"},
      {"stop", "ACTIVE", "powering-off", "task_state powering-off"},
      {"start", "ACTIVE", "", "vm_state active"},
      {"start", "SHUTOFF", "powering-on", "task_state powering-on"},
      {"shelve", "ERROR", "", "vm_state error"},
      {"shelve", "SHELVED", "shelving_offloading", "vm_state shelved"},
      {"shelve", "ACTIVE", "shelving", "task_state shelving"},
      {"unshelve", "ACTIVE", "", "vm_state active"},
      {"unshelve", "SHELVED_OFFLOADED", "unshelving", "task_state unshelving"},
  };
  // One environment serves every case. Each case adds its own server, so a refusal on one cannot
  // touch another, while the shared clock keeps running across cases.
  NovaStateEnv e;
  e.nova.SetTransitionTime(2s);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " in " + c.status + "/" + c.task);
    const std::string id = e.nova.AddServer("vm", c.status, c.task);
    const nlohmann::json before = e.nova.ServerObject(id);
    core::Error err = e.Act(c.action, id);
    // The status is read from the HTTP cause wrapped inside the connector's error.
    EXPECT_EQ(httperr::StatusOf(sdi::Cause(err)), 409);
    EXPECT_THAT(err, tmtest::ErrorHasText("Cannot '" + std::string(c.action) + "' instance " + id +
                                          " while it is in " + c.why));
    // Ten seconds is five transitions at 2 s, which is long enough for any chain above to finish
    // had the refused action started one.
    e.env.clock.Advance(10s);
    EXPECT_EQ(e.nova.ServerObject(id), before) << "a refused action changes nothing";
  }
}

TEST(NovaFake, ScheduledStepsShowFromTheirTimeToEveryRead) {
  NovaStateEnv e;
  const std::string id = e.nova.AddServer("vm", "REBOOT", "rebooting");
  // The server becomes ACTIVE at 10 s and disappears at 20 s, both counted from now.
  e.nova.ScheduleServer(id, {{10s, {"ACTIVE"}}, {20s, Nova::Gone()}});
  auto listed = [&] {
    auto all = e.servers.List(e.env.ctx, {});
    EXPECT_OK(all);
    return all.ok() && all->size() == 1 ? (*all)[0].status + "/" + (*all)[0].task_state
                                        : std::string("none");
  };
  EXPECT_EQ(listed(), "REBOOT/rebooting");
  e.env.clock.Advance(9s);
  // At 9 s nothing has changed yet. The vm_state here reads active while the status is still
  // REBOOT.
  EXPECT_EQ(StateOf(e.nova.ServerObject(id)), "REBOOT/active/rebooting");
  e.env.clock.Advance(1s);
  // At exactly 10 s the step shows through a list: the status is ACTIVE and the task is cleared,
  // so the task part prints empty.
  EXPECT_EQ(listed(), "ACTIVE/");
  e.env.clock.Advance(10s);
  // A read of a server removed by its schedule answers 404.
  EXPECT_EQ(httperr::StatusOf(sdi::Cause(e.servers.Get(e.env.ctx, id).error())), 404)
      << "gone from its time on, at the first read";
  EXPECT_EQ(listed(), "none");
}

TEST(NovaFake, ServerListReadsTheNameAsARegularExpressionWithinTheTokensProject) {
  NovaStateEnv e;
  const std::string exact = e.nova.AddServer("zv-va-1");
  e.nova.AddServer("zv-va-12");
  e.nova.AddServer("other");
  auto names = [&](const std::string& pattern) {
    sdi::ServerListOpts opts;
    opts.name = pattern;
    auto got = e.servers.List(e.env.ctx, opts);
    EXPECT_OK(got);
    std::vector<std::string> out;
    if (got.ok()) {
      for (const auto& s : *got) out.push_back(s.name);
    }
    return out;
  };
  EXPECT_THAT(names("^zv-va-1$"), ::testing::ElementsAre("zv-va-1"));
  // "va" is unanchored, so it matches inside both zv-va names but not "other".
  EXPECT_THAT(names("va"), ::testing::ElementsAre("zv-va-1", "zv-va-12"));
  // "(" is not a valid pattern; the test expects it matched as plain text, and no name contains
  // it.
  EXPECT_THAT(names("("), ::testing::IsEmpty()) << "read as text";
}

}  // namespace
}  // namespace clusterfake
