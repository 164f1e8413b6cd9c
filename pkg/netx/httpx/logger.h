// Logger: where the TLS transport reports its revocation checks.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

namespace httpx {

// Subclasses implement only Log. The four helpers format with fmt, whose format strings are
// checked at compile time against the argument types, and pass the finished text on at their fixed
// level.
class Logger {
 public:
  enum class Level { kDebug, kInfo, kWarn, kError };

  virtual ~Logger() = default;
  virtual void Log(Level level, std::string msg) = 0;

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) {
    Log(Level::kDebug, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) {
    Log(Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) {
    Log(Level::kWarn, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    Log(Level::kError, fmt::format(f, std::forward<Args>(args)...));
  }
};

// A logger that drops everything.
class NopLogger final : public Logger {
 public:
  // The helpers still format each message before this discards it.
  void Log(Level, std::string) override {}
};

}  // namespace httpx
