/*
 * Builds two kinds of factory. One runs a setup step that creates shared resources and returns
 * child factories, then composes the children and creates with the result. The other runs child
 * factories one after another inside a single job.
 */
#include "connector/internal/jobx/setup.h"

#include <memory>
#include <utility>

#include "pkg/ignoring/ignoring.h"

namespace jobx {

JobFactory SetupFactory(SetupFunc setup, ComposeFactoryFunc compose) {
  return JobFactory([setup = std::move(setup), compose = std::move(compose)](
                        const core::Context& ctx) -> core::Result<Created> {
    // Everything the setup creates is joined here, so it is released latest first whether the
    // setup, the composition or the final closer ends it.
    std::shared_ptr<iox::CloseJoiner> joiner = iox::NewCloseJoiner();
    core::Result<std::vector<JobFactory>> children = setup(ctx, *joiner);
    if (!children.ok()) {
      ignoring::Drop(joiner->CloseLatestFirst(),
                     "the set-up failed; that error is the one returned");
      return children.error();
    }
    core::Result<Created> created = compose(std::move(*children))(ctx);
    if (!created.ok()) {
      ignoring::Drop(joiner->CloseLatestFirst(),
                     "the composition failed; that error is the one returned");
      return created.error();
    }
    // The children point at what the setup created: they are closed while it still works.
    iox::CloseFunc closer = [children = std::move(created->closer), joiner]() -> core::Error {
      core::Error err = children.Close();
      core::Error setup_err = joiner->CloseLatestFirst();
      // The children's close error wins; the setup's error is returned only when the children
      // closed without one.
      return err ? err : setup_err;
    };
    return Created{std::move(created->job), std::move(closer)};
  });
}

JobFactory SerialFactory(std::vector<JobFactory> factories) {
  return ToFactory([factories = std::move(factories)](const core::Context& ctx) -> core::Error {
    for (const JobFactory& factory : factories) {
      // ToJob creates and runs each child only when its turn comes, so no later child is created
      // after an earlier one fails.
      if (core::Error err = ToJob(factory)(ctx)) return err;
    }
    return {};
  });
}

}  // namespace jobx
