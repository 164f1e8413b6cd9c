// The example configuration of deploy/ adapted for a test run: its database section is pointed
// at a database of the test server.
#pragma once

#include <string>

#include "connector/internal/database/options.h"

namespace tmtest {

// The text of deploy/config.yaml.
std::string ExampleConfigText();

// `yaml` with the database host, port, user, name and secret-column keys of `db`.
std::string WithDatabase(std::string yaml, const database::Options& db);

}  // namespace tmtest
