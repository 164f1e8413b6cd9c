#include "connector/internal/reconcile/load_configuration.h"

#include <utility>

#include "connector/internal/database/sentinels.h"
#include "connector/internal/reconcile/errors.h"

namespace reconcile {

core::Result<database::ZarnVeltConfiguration> LoadConfiguration(const core::Context& ctx,
                                                                const Deps& deps) {
  // The store answers a row whose domain id is empty (one made by the appliance settings
  // alone) as not found too.
  database::ZarnVeltConfiguration cfg;
  core::Error err = deps.db->WithTx(ctx, [&](const core::Context& tx_ctx, database::Executor& ex) {
    auto got = deps.config_store->Get(tx_ctx, ex);
    if (!got.ok()) return got.error();
    cfg = std::move(*got);
    return core::Error();
  });
  if (core::Is(err, database::kConfigurationNotFound)) return kDomainNotProvisioned;
  if (err) return core::Wrap(err, "failed to load zarn velt configuration");
  return cfg;
}

}  // namespace reconcile
