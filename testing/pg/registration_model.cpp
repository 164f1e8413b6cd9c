/*
 * Builds the registration model as the daemon does, with two tries per transaction and the
 * options' client and OIDC secret keys.
 */
#include "testing/pg/registration_model.h"

namespace tmtest {

std::shared_ptr<logic::Model> NewRegistrationModel(std::shared_ptr<database::Pool> pool,
                                                   const database::Options& opts) {
  return logic::NewModel(std::move(pool), database::TxOptions{2, false},
                         {opts.client_secret_key, opts.oidc_client_secret_key});
}

}  // namespace tmtest
