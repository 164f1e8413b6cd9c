// The database settings from the configuration file's `database` section.
#pragma once

#include "connector/internal/config/config.h"
#include "connector/internal/database/options.h"

namespace database {

// The key texts of the secret columns keep their built-in defaults until the configuration
// carries them. `clock` times the pool's connections and must outlive the pool.
Options FromConfig(const config::DatabaseConfig& cfg, clocking::Clock& clock);

}  // namespace database
