/*
 * Checks a registration spec field by field in declaration order, so only the first empty required
 * field is reported.
 */
#include "connector/service/client/records.h"

namespace client {

core::Error RegistrationSpec::Validate() const {
  if (cluster_name.empty()) return core::New("cluster_name is required");
  if (registration_type.empty()) return core::New("registration_type is required");
  if (admin_management_panel_url.empty()) {
    return core::New("admin_management_panel_url is required");
  }
  return {};
}

}  // namespace client
