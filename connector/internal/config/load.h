// Reading the configuration file into a Config record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "connector/internal/config/config.h"
#include "pkg/core/result.h"

namespace config {

// The largest configuration file that is read.
inline constexpr size_t kMaxFileBytes = 1 << 20;

// Reads and decodes the file at `path`, which must be a regular file of at most kMaxFileBytes.
// Errors: "failed to read config file <path>: <reason>" and "failed to unmarshal config file
// <path>: <reason> ".
core::Result<Config> LoadFromFile(const std::string& path);

// Decodes YAML text into a new zero record. Keys the record does not have are ignored; absent
// keys and nulls leave their fields at zero. Errors name the line, column and key but never the
// value found there.
core::Result<Config> Decode(std::string_view yaml);

}  // namespace config
