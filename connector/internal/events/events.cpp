/*
 * Gives each event type a text name, gives each event a bus routing key built from its EventType
 * number, and lets an event be logged as an object field.
 */
#include "connector/internal/events/events.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/ignoring/ignoring.h"

namespace events {

std::string String(EventType type) {
  switch (type) {
    case EventType::kRegistrationChanged:
      return "registration-changed";
    case EventType::kTenantProvisioned:
      return "tenant-provisioned";
    case EventType::kTenantDeprovisioned:
      return "tenant-deprovisioned";
  }
  // A number outside the enum, for example 3, falls through the switch and prints as "(3)".
  return fmt::format("({})", static_cast<std::int32_t>(type));
}

core::Error RegistrationEvent::EncodeLogfObject(logcore::Object&) const { return {}; }

logcore::Field LogField(std::string key, const Event& event) {
  logcore::Object object;
  // An encoding error does not stop logging; the field is still written with whatever the object
  // holds.
  ignoring::Drop(event.EncodeLogfObject(object),
                 "a field that cannot be encoded is left out of the log line");
  return logcore::Obj(std::move(key), std::move(object));
}

eventbus::Type Event::EventType() const { return eventbus::Type::WithIdentity(Type()); }

}  // namespace events
