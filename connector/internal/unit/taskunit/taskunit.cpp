/*
 * Builds the task unit's job. On setup, it wraps each queue's operation in the logging and
 * recovery stack and serves it from a bounded consumer pool, through a server the listener
 * creates. It returns one serving job per queue, served in parallel. The domain is held in a
 * shared pointer, so the setup closure does not depend on the caller's copy.
 */
#include "connector/internal/unit/taskunit/taskunit.h"

#include "connector/internal/jobx/setup.h"
#include "connector/internal/jobx/stack.h"
#include "connector/internal/taskx/consumer_factory.h"
#include "connector/internal/taskx/stack_builder.h"
#include "connector/internal/unit/taskunit/dispatch.h"
#include "connector/internal/zvcerr/zvcerr.h"
#include "pkg/logcore/context.h"

namespace taskunit {
namespace {

errorm::Domain ErrorDomain(const Domain& domain) {
  // Errors go under the environment's domain when one is set, else under the connector's own
  // domain.
  if (domain.env) return errorm::Domain(domain.env->ErrorDomain());
  return zvcerr::kDomain;
}

// One job per queue: its server, obtained from the registration's listener, serves it with a
// pool of at most kMaxTasksAtOnce consumers that run the queue's stacked operation.
core::Result<std::vector<jobx::JobFactory>> Setup(const Domain& domain, const core::Context& ctx) {
  taskx::ConsumerFactoryMaker consumers = taskx::NewConsumerFactory(
      domain.cloud_hub->Auth(), {.clock = domain.clock, .domain = ErrorDomain(domain)});
  const taskx::StackBuilder stack = taskx::NewStackBuilder()
                                        .WithLogging(logcore::FromContext(ctx))
                                        .WithRecovery(ErrorDomain(domain));
  std::vector<jobx::JobFactory> jobs;
  for (QueueConfig& queue : Queues(domain.coordinator)) {
    // The pool caps the running tasks of each queue at kMaxTasksAtOnce.
    auto pool = tasker::NewBoundedConsumerPool(consumers(stack.Build(std::move(queue.operation))),
                                               kMaxTasksAtOnce);
    std::shared_ptr<tasker::Server> server =
        domain.server_factory->NewServer(queue.name, std::move(pool));
    jobs.push_back(jobx::ToFactory(
        [server](const core::Context& ctx) -> core::Error { return server->Serve(ctx); }));
  }
  return jobs;
}

}  // namespace

jobx::JobFactory NewFactory(Domain domain) {
  auto held = std::make_shared<const Domain>(std::move(domain));
  return jobx::SetupFactory(
      [held](const core::Context& ctx, iox::CloseJoiner&) { return Setup(*held, ctx); },
      jobx::ServeParallel());
}

}  // namespace taskunit
