// The database settings from the configuration file's `database` section.
#pragma once

#include "connector/internal/config/config.h"
#include "connector/internal/database/options.h"

namespace database {

// The key texts of the secret columns keep their built-in defaults until the configuration
// carries them.
Options FromConfig(const config::DatabaseConfig& cfg);

}  // namespace database
