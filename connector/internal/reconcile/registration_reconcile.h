// The entries that the result records of the registration and tenant reconcilers share: a
// registration (or tenant) left out with the reason, and one whose repair failed with the error
// text. A pass records such problems and goes on with the next one.
#pragma once

#include <string>

#include "pkg/jsonrec/field.h"

namespace reconcile {

struct RegistrationReconcileSkip {
  std::string registration_uuid;
  std::string reason;
};

struct RegistrationReconcileFailure {
  std::string registration_uuid;
  std::string error;
};

constexpr auto JsonFields(jsonrec::Tag<RegistrationReconcileSkip>) {
  return jsonrec::Fields(
      jsonrec::Required("registration_uuid", &RegistrationReconcileSkip::registration_uuid),
      jsonrec::Required("reason", &RegistrationReconcileSkip::reason));
}

constexpr auto JsonFields(jsonrec::Tag<RegistrationReconcileFailure>) {
  return jsonrec::Fields(
      jsonrec::Required("registration_uuid", &RegistrationReconcileFailure::registration_uuid),
      jsonrec::Required("error", &RegistrationReconcileFailure::error));
}

}  // namespace reconcile
