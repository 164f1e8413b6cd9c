// The in-process events of the daemon. None carries a payload: a subscriber learns only that
// something of that kind happened and re-reads what it needs.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/core/error.h"
#include "pkg/eventbus/type.h"
#include "pkg/eventbus/type_provider.h"
#include "pkg/logcore/field.h"

namespace events {

enum class EventType : std::int32_t {
  kRegistrationChanged = 0,
  kTenantProvisioned = 1,
  kTenantDeprovisioned = 2,
};

// "registration-changed", "tenant-provisioned", "tenant-deprovisioned"; "(<n>)" otherwise.
std::string String(EventType type);

class Event : public eventbus::TypeProvider {
 public:
  // Writes the event's fields when it is logged as an object field.
  virtual core::Error EncodeLogfObject(logcore::Object& encoder) const = 0;
  // The routing key: no run-time type, the typed event number as identity.
  eventbus::Type EventType() const override;
  virtual events::EventType Type() const = 0;
};

// The common part of the registration events.
class RegistrationEvent : public Event {
 public:
  // No fields: a logged registration event is an empty object.
  core::Error EncodeLogfObject(logcore::Object& encoder) const override;
};

class EventRegistrationChanged final : public RegistrationEvent {
 public:
  events::EventType Type() const override { return events::EventType::kRegistrationChanged; }
};

class EventTenantProvisioned final : public Event {
 public:
  // No fields: logged as an empty object.
  core::Error EncodeLogfObject(logcore::Object&) const override { return {}; }
  events::EventType Type() const override { return events::EventType::kTenantProvisioned; }
};

class EventTenantDeprovisioned final : public Event {
 public:
  // No fields: logged as an empty object.
  core::Error EncodeLogfObject(logcore::Object&) const override { return {}; }
  events::EventType Type() const override { return events::EventType::kTenantDeprovisioned; }
};

// The event as an object field of a log record.
logcore::Field LogField(std::string key, const Event& event);

}  // namespace events
