// Config: what the recycle bin needs to know of a tenant: its project on the cluster and, when
// it has one, the server of its virtual appliance (VA) in the project that holds the VAs.
#pragma once

#include <string>

#include "pkg/core/error.h"

namespace recycle_bin {

struct Config {
  std::string customer_project_id;      // required
  std::string customer_project_domain;  // required; not used otherwise
  std::string system_project_for_va_id;
  std::string va_id;

  // Both the VA's project and its server are known.
  bool HasVA() const { return !system_project_for_va_id.empty() && !va_id.empty(); }

  // "customer project ID is empty", then "customer project domain is empty".
  core::Error Validate() const;
  // Validate, then "system project for VA ID is empty", then "VA ID is empty".
  core::Error ValidateWithVA() const;
};

}  // namespace recycle_bin
