// Factories built from a setup step, and serial factories.
#pragma once

#include <functional>
#include <vector>

#include "connector/internal/jobx/job_factory.h"
#include "pkg/iox/close.h"

namespace jobx {

// Creates what a unit shares with its children, joins the closers of what it created into the
// joiner, and returns the children's factories.
using SetupFunc =
    std::function<core::Result<std::vector<JobFactory>>(const core::Context&, iox::CloseJoiner&)>;

// A factory that runs `setup`, composes the factories it returns with `compose` and creates
// with the result. Its closer closes the children first, then what the setup created, the
// last joined first, so that nothing is closed while something made after it still uses it;
// it returns the first error. On any failure everything created so far is closed in the same
// order and the error is returned unchanged.
JobFactory SetupFactory(SetupFunc setup, ComposeFactoryFunc compose);

// A factory that creates nothing; its job runs ToJob of each factory in order, each to its
// end, and stops at the first error. Each child is created only when its turn comes.
JobFactory SerialFactory(std::vector<JobFactory> factories);

}  // namespace jobx
