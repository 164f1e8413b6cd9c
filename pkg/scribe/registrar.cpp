/*
 * Each method logs a debug line with the collector names and the caller's source location, then
 * forwards to the shared registry. A null collector is logged as "<nil>" and still passed on, and
 * the registry refuses it.
 */
#include "pkg/scribe/registrar.h"

#include <stdexcept>

namespace scribe {

Registrar::Registrar(std::optional<logcore::Logger> logger, std::string ns,
                     std::shared_ptr<Registry> registry)
    : logger_(logger ? logger->Named("scribe") : logcore::Logger()),
      ns_(std::move(ns)),
      registry_(std::move(registry)) {}

core::Error Registrar::Register(std::shared_ptr<Collector> c, std::source_location loc) const {
  logger_.Log(logcore::Level::kDebug, "register metrics collector",
              {logcore::Str("collector", c ? CollectorName(*c) : "<nil>")}, loc);
  return registry_->Register(std::move(c));
}

void Registrar::MustRegister(const std::vector<std::shared_ptr<Collector>>& cs,
                             std::source_location loc) const {
  logcore::StringList names;
  for (const auto& c : cs) names.push_back(c ? CollectorName(*c) : "<nil>");
  logger_.Log(logcore::Level::kDebug, "register metrics collectors",
              {logcore::Strs("collectors", std::move(names))}, loc);
  for (const auto& c : cs) {
    // Registration stops at the first refusal. Collectors earlier in the list stay registered when
    // the std::logic_error is thrown.
    if (core::Error err = registry_->Register(c)) throw std::logic_error(err.text());
  }
}

bool Registrar::Unregister(const std::shared_ptr<Collector>& c, std::source_location loc) const {
  logger_.Log(logcore::Level::kDebug, "unregister metrics provider",
              {logcore::Str("collector", c ? CollectorName(*c) : "<nil>")}, loc);
  // Unregister logs even when the collector was not registered and false comes back.
  return registry_->Unregister(c);
}

}  // namespace scribe
