/*
 * Checks a Config's required fields in a fixed order and returns the first one missing;
 * ValidateWithVA checks the customer fields first, then the VA fields.
 */
#include "connector/recycle_bin/config.h"

namespace recycle_bin {

core::Error Config::Validate() const {
  if (customer_project_id.empty()) return core::New("customer project ID is empty");
  if (customer_project_domain.empty()) return core::New("customer project domain is empty");
  return {};
}

core::Error Config::ValidateWithVA() const {
  if (core::Error err = Validate()) return err;
  if (system_project_for_va_id.empty()) return core::New("system project for VA ID is empty");
  if (va_id.empty()) return core::New("VA ID is empty");
  return {};
}

}  // namespace recycle_bin
