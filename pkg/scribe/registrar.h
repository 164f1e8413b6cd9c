// The one place through which collectors are added to and removed from the process's metrics
// registry, with a debug log line for each change. Carries the configured metrics namespace
// (never applied here) and hands the registry to the metrics server for exposition.
#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/logcore/logger.h"
#include "pkg/scribe/collector.h"
#include "pkg/scribe/registry.h"

namespace scribe {

class Registrar {
 public:
  // `logger`: the parent of the registrar's logger "scribe"; none writes nothing.
  Registrar(std::optional<logcore::Logger> logger, std::string ns,
            std::shared_ptr<Registry> registry);

  const std::string& Namespace() const { return ns_; }
  // The registry as the source for exposition.
  std::shared_ptr<prometheus::Collectable> Gatherer() const { return registry_; }

  // Logs "register metrics collector", then registers; returns the registry's refusal.
  core::Error Register(std::shared_ptr<Collector> c,
                       std::source_location loc = std::source_location::current()) const;
  // Logs "register metrics collectors", then registers each in order. A refusal is a
  // programming fault: throws std::logic_error.
  void MustRegister(const std::vector<std::shared_ptr<Collector>>& cs,
                    std::source_location loc = std::source_location::current()) const;
  // Logs "unregister metrics provider", then removes; true when it was registered.
  bool Unregister(const std::shared_ptr<Collector>& c,
                  std::source_location loc = std::source_location::current()) const;

 private:
  logcore::Logger logger_;
  std::string ns_;
  std::shared_ptr<Registry> registry_;
};

// NewRegistrar under its specified name.
inline Registrar NewRegistrar(std::optional<logcore::Logger> logger, std::string ns,
                              std::shared_ptr<Registry> registry) {
  return Registrar(std::move(logger), std::move(ns), std::move(registry));
}

}  // namespace scribe
