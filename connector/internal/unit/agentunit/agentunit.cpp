#include "connector/internal/unit/agentunit/agentunit.h"

#include <any>
#include <mutex>
#include <utility>

#include "connector/internal/jobx/stack.h"
#include "connector/internal/unit/taskunit/taskunit.h"
#include "connector/internal/unit/usageunit/job.h"
#include "pkg/clients/taskmanager/tmapiroot/root.h"
#include "pkg/tasker/listener.h"

namespace agentunit {

namespace {

// Runs its function once: at the first Run, or when the last holder lets it go.
class onceAtEnd {
 public:
  explicit onceAtEnd(std::function<void()> fn) : fn_(std::move(fn)) {}
  onceAtEnd(const onceAtEnd&) = delete;
  onceAtEnd& operator=(const onceAtEnd&) = delete;
  ~onceAtEnd() { Run(); }

  void Run() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = std::exchange(fn_, nullptr);
    }
    if (fn) fn();
  }

 private:
  std::mutex mu_;
  std::function<void()> fn_;
};

}  // namespace

std::shared_ptr<provisioning::coordinator> newProvisioningCoordinator(const Domain& d) {
  // The panel client is made here, on the unit's own cluster hub.
  provisioning::Domain p;
  p.env = d.env;
  p.db = d.db;
  p.infra_info = d.infra_info;
  p.hcb = d.hcb;
  p.cloud_hub = d.cloud_hub;
  p.openstack = d.zv_hub->Openstack();
  p.webcp_api = d.zv_hub->WebCP();
  p.event_bus = d.event_bus;
  provisioning::Options opts;
  opts.clock = d.clock;
  return provisioning::newCoordinator(std::make_shared<const provisioning::Domain>(std::move(p)),
                                      std::move(opts));
}

jobx::JobFactory composeUnit(Layers layers, std::function<void()> end_subscription) {
  jobx::JobFactory stack = jobx::Stack().ComposeFactory(
      {std::move(layers.listener), std::move(layers.tasks), std::move(layers.usage)});
  auto end = std::make_shared<onceAtEnd>(std::move(end_subscription));
  return jobx::JobFactory(
      [stack = std::move(stack), end](const core::Context& ctx) -> core::Result<jobx::Created> {
        core::Result<jobx::Created> created = stack(ctx);
        if (!created.ok()) {
          end->Run();
          return created.error();
        }
        iox::CloseFunc closer = [layers = std::move(created->closer), end]() -> core::Error {
          core::Error err = layers();
          end->Run();
          return err;
        };
        return jobx::Created{std::move(created->job), std::move(closer)};
      });
}

jobx::JobFactory NewFactory(Domain d) {
  const auto& links = std::any_cast<const tmapiroot::V2&>(d.cloud_hub->TaskManager());
  tasker::ListenerOptions listener_opts;
  listener_opts.clock = d.clock;
  listener_opts.unreadable = d.unreadable_tasks;
  std::shared_ptr<tasker::Listener> listener =
      tasker::NewListener(links.consumers, std::move(listener_opts));

  std::shared_ptr<provisioning::coordinator> coordinator = newProvisioningCoordinator(d);

  taskunit::Domain tasks;
  tasks.env = d.env;
  tasks.cloud_hub = d.cloud_hub;
  tasks.coordinator = coordinator;
  tasks.server_factory = listener;
  tasks.clock = d.clock;

  usageunit::Domain usage;
  usage.env = d.env;
  usage.hcb = d.hcb;
  usage.cloud_hub = d.cloud_hub;
  usage.zv_hub = d.zv_hub;
  usage.infra_info = d.infra_info;
  usage.db = d.db;
  usage.skipped_reports = d.skipped_usage_reports;

  Layers layers;
  // Before the first task is taken: the rules of tenants that a refresh of an earlier process
  // left to a release that never came are written (nothing happens when none is stale).
  layers.listener = jobx::ToFactory(jobx::Done([listener, coordinator](const core::Context& ctx) {
    coordinator->refreshStaleIDPMappings(ctx);
    listener->Run(ctx);
  }));
  layers.tasks = taskunit::NewFactory(std::move(tasks));
  layers.usage = usageunit::NewFactory(std::move(usage));
  // The coordinator itself may live on in a task's hands for a moment; its subscription ends
  // with the unit all the same.
  std::weak_ptr<provisioning::coordinator> weak = coordinator;
  return composeUnit(std::move(layers), [weak] {
    if (auto c = weak.lock()) c->Close();
  });
}

}  // namespace agentunit
