/*
 * Copies the configuration's database section field by field into pool Options and sets the clock
 * that will time the pool's connections.
 */
#include "connector/internal/database/from_config.h"

namespace database {

Options FromConfig(const config::DatabaseConfig& cfg, clocking::Clock& clock) {
  Options o;
  o.host = cfg.host;
  o.port = cfg.port;
  o.username = cfg.username;
  o.password = cfg.password;
  o.name = cfg.name;
  o.transaction_isolation_level = cfg.transaction_isolation_level;
  o.max_open_conns = cfg.max_open_conns;
  o.max_idle_conns = cfg.max_idle_conns;
  o.max_conn_lifetime = cfg.max_conn_lifetime;
  o.max_idle_lifetime = cfg.max_idle_lifetime;
  o.clock = &clock;
  // An empty key text leaves the default that Options already holds in place, instead of
  // overwriting it with empty text.
  if (!cfg.client_secret_key.empty()) o.client_secret_key = cfg.client_secret_key;
  if (!cfg.oidc_client_secret_key.empty()) o.oidc_client_secret_key = cfg.oidc_client_secret_key;
  return o;
}

}  // namespace database
