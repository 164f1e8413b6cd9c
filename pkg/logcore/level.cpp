/*
 * Turns levels into lowercase names and parses names back, lowercasing the input first so that
 * letter case is ignored.
 */
#include "pkg/logcore/level.h"

#include <string>

#include "pkg/strx/strx.h"

namespace logcore {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an int.
  return "unknown";
}

std::optional<Level> ParseLevel(std::string_view text) {
  const std::string lower = strx::ToLower(text);
  if (lower == "debug") return Level::kDebug;
  if (lower == "info" || lower == "information") return Level::kInfo;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return std::nullopt;
}

}  // namespace logcore
