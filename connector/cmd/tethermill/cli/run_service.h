// The service command: the start-up sequence from the configuration file to the application.
#pragma once

#include <memory>
#include <string>

#include "connector/internal/config/config.h"
#include "connector/internal/exe/info.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/logcore/level.h"

namespace cli {

// Loads and validates the configuration, parses the log level, then runs the application.
// Start-up failures come back wrapped with the step that failed ("failed to load config",
// "config is invalid"); the caller prints them and exits with 1.
core::Error RunService(const std::string& config_path, const exe::Info& info);

// Parses log.level, ignoring letter case. No default: an empty level is refused too, with
// "specified log level is unknown \"\"".
core::Result<logcore::Level> ParseLogLevel(const std::string& text);

// Everything after the log level: logger, metrics registrar, unit environment and the
// application under the signal trap. The configuration is shared read-only from here on.
core::Error RunApplication(const exe::Info& info, std::shared_ptr<const config::Config> cfg,
                           logcore::Level level);

}  // namespace cli
