#include "connector/internal/unit/ctrlapiunit/controller/dead_flows.h"

#include <vector>

#include "connector/internal/database/registrations.h"
#include "pkg/logcore/context.h"

namespace controller {

core::Result<size_t> FailDeadCodeFlows(const core::Context& ctx, database::Database& db) {
  std::vector<database::DeadFlow> dead;
  core::Error err = db.WithTx(ctx, [&](const core::Context& c, database::Executor& ex) {
    auto got = db.Registrations().FailDeadFlows(c, ex);
    if (!got.ok()) return got.error();
    dead = std::move(*got);
    return core::Error();
  });
  if (err) return core::Wrap(err, "failed to mark interrupted registrations failed");
  const logcore::Logger log = logcore::FromContext(ctx);
  // What the sweep knows is that the flow stopped renewing its lease: its process may have
  // died, or may be this one, paused past the term.
  for (const database::DeadFlow& reg : dead) {
    log.Warn(
        "registration marked failed: its code flow's lease ran out",
        {logcore::Str("registration_id", reg.uuid.String()), logcore::Str("status", reg.status)});
  }
  return dead.size();
}

}  // namespace controller
