/*
 * Chains middlewares by applying them last to first, so the first entry wraps the rest and runs
 * first.
 */
#include "pkg/jobutil/job.h"

#include <utility>

namespace jobutil {

Middleware ChainMiddlewares(std::vector<Middleware> middlewares) {
  return [middlewares = std::move(middlewares)](Job job) {
    for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
      if (*it) job = (*it)(std::move(job));
    }
    return job;
  };
}

}  // namespace jobutil
