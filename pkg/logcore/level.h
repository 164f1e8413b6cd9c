// Log levels, least severe first. A logger writes a record when the record's level is at least
// as severe as its own.
#pragma once

#include <optional>
#include <string_view>

namespace logcore {

enum class Level : int { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

// "debug", "info", "warn" or "error".
std::string_view LevelName(Level level);

// Parses a level name, ignoring letter case: "debug"; "info" or "information"; "warn" or
// "warning"; "error". Anything else (also the empty text) gives nullopt.
std::optional<Level> ParseLevel(std::string_view text);

}  // namespace logcore
