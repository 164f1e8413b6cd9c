// The store as the rest of the program reaches it: the repositories and transactions over
// the one shared pool.
#pragma once

#include <memory>
#include <optional>

#include "connector/internal/database/config_store.h"
#include "connector/internal/database/pool.h"
#include "connector/internal/database/registrations.h"
#include "connector/internal/database/tenants.h"
#include "connector/internal/database/tx.h"
#include "connector/internal/database/va_deployments.h"

namespace database {

class Database {
 public:
  virtual ~Database() = default;
  virtual core::Error Close() = 0;
  virtual database::ZarnVeltConfigStore& ZarnVeltConfigStore() = 0;
  virtual const std::shared_ptr<Pool>& Inner() = 0;
  virtual database::Registrations& Registrations() = 0;
  virtual database::Tenants& Tenants() = 0;
  virtual database::VADeployments& VADeployments() = 0;
  virtual core::Error WithTx(const core::Context& ctx, const TxFunc& fn) = 0;
  virtual core::Error WithTxOpts(const core::Context& ctx, std::optional<TxOptions> opts,
                                 const TxFunc& fn) = 0;
};

}  // namespace database
