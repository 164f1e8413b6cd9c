#include "connector/internal/unit/taskunit/taskunit.h"

namespace taskunit {

// Placeholder until the queue setup and the handlers land: a job that serves no queue, holds
// its domain and ends with its context.
jobx::JobFactory NewFactory(Domain domain) {
  auto held = std::make_shared<const Domain>(std::move(domain));
  return jobx::ToFactory([held](const core::Context& ctx) -> core::Error {
    ctx.Done().Wait();
    return {};
  });
}

}  // namespace taskunit
