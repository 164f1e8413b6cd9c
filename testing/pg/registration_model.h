// The registration model over a test database's pool, as the daemon makes it (its secret keys,
// two tries per transaction):
//   model_ = tmtest::NewRegistrationModel(pool(), db().Options());
#pragma once

#include <memory>

#include "connector/internal/database/options.h"
#include "connector/internal/database/pool.h"
#include "connector/internal/logic/model.h"

namespace tmtest {

std::shared_ptr<logic::Model> NewRegistrationModel(std::shared_ptr<database::Pool> pool,
                                                   const database::Options& opts);

}  // namespace tmtest
