#include "connector/internal/unit/rootunit/rootunit.h"

#include <fmt/format.h>

#include "connector/internal/jobx/setup.h"
#include "connector/internal/jobx/stack.h"
#include "connector/internal/unit/metricsunit/basic_collector_set.h"
#include "connector/internal/unit/rootunit/setup_database.h"
#include "connector/internal/zvchttp/client_builder.h"
#include "pkg/clocking/clock.h"

namespace rootunit {

namespace {

// Holds the shared things until the unit tree above them exists; ends with its context.
jobx::JobFactory WaitingChild(std::shared_ptr<const Shared> shared) {
  return jobx::ToFactory([shared](const core::Context& ctx) -> core::Error {
    ctx.Done().Wait();
    return {};
  });
}

}  // namespace

std::string UserAgent(const exe::Info& info) {
  return fmt::format("{}/{}+{}", info.name, info.version, info.build_number);
}

jobx::JobFactory NewFactory(const zvcapp::Domain& env) {
  auto setup = [&env](const core::Context& ctx,
                      iox::CloseJoiner& joiner) -> core::Result<std::vector<jobx::JobFactory>> {
    const config::Config& cfg = env.Config();

    auto collectors = metricsunit::NewBasicCollectorSet(cfg.metrics.namespace_, env.ExeInfo());
    env.Registrar().MustRegister({collectors});
    joiner.Join([&env, collectors]() -> core::Error {
      env.Registrar().Unregister(collectors);
      return {};
    });

    auto db = SetupDatabase(ctx, cfg);
    if (!db.ok()) return core::Wrap(db.error(), "failed to set up database");
    joiner.Join(db->closer);

    // The outbound clients time their calls, tries and back-offs on the real clock.
    auto shared = std::make_shared<Shared>(Shared{
        db->db,
        db->model,
        zvchttp::NewClientBuilder(cfg, UserAgent(env.ExeInfo()), clocking::Real()),
        eventbus::New(),
    });

    return std::vector<jobx::JobFactory>{WaitingChild(std::move(shared))};
  };
  return jobx::SetupFactory(setup, jobx::Stack());
}

}  // namespace rootunit
