// The built-in schema migrations, in the order they are applied.
#pragma once

#include <memory>
#include <vector>

#include "connector/internal/database/migration.h"

namespace migrations {

const std::vector<std::shared_ptr<const database::Migration>>& BuiltIn();

}  // namespace migrations
