/*
 * Builds the infrastructure record with logic::MakeInfraInfo, and reads the configuration row
 * inside a transaction of its own.
 */
#include "connector/internal/unit/agentctlunit/infra_info.h"

namespace agentctlunit {

logic::InfraInfo buildInfraInfo(const logic::Registration& reg,
                                const database::ZarnVeltConfiguration& cfg) {
  return logic::MakeInfraInfo(reg, cfg);
}

core::Result<database::ZarnVeltConfiguration> fetchZarnVeltConfig(const core::Context& ctx,
                                                                  database::Database& db) {
  database::ZarnVeltConfiguration cfg;
  // cfg is filled only when Get succeeds; its error is returned from the callback and then by the
  // function.
  core::Error err = db.WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto got = db.ZarnVeltConfigStore().Get(ctx, ex);
    if (!got.ok()) return got.error();
    cfg = std::move(*got);
    return core::Error();
  });
  if (err) return err;
  return cfg;
}

}  // namespace agentctlunit
