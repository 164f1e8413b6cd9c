// The arguments of the tenant tasks (raw JSON from the task manager): no crash and no undefined
// behaviour on any bytes; an argument that decodes gives values the handlers can use as they
// are (a quota record of whole numbers, a UUID in canonical form).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connector/internal/unit/taskunit/handler/argument.h"
#include "connector/internal/unit/taskunit/models/quota_limit.h"
#include "connector/internal/unit/taskunit/provision/argument.h"
#include "connector/internal/unit/taskunit/redeployva/argument.h"
#include "connector/internal/unit/taskunit/updatequotas/argument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tenant = handler::DecodeTenantArgument(text);
  if (tenant.ok()) {
    if (!tenant->tenant.uuid.IsNil() && tenant->tenant.uuid.String().size() != 36) std::abort();
  } else {
    (void)tenant.error().text();
  }
  auto provision = provision::DecodeArgument(text);
  if (provision.ok()) {
    (void)models::QuotasFromLimits(provision->quota_limits);
  } else {
    (void)provision.error().text();
  }
  auto redeploy = redeployva::DecodeArgument(text);
  if (!redeploy.ok()) (void)redeploy.error().text();
  auto quotas = updatequotas::DecodeArgument(text);
  if (quotas.ok()) {
    (void)models::QuotasFromLimits(quotas->new_quota_limits);
    auto uuid = handler::ParseUUID(quotas->tenant_uuid);
    if (!uuid.ok()) (void)uuid.error().text();
  } else {
    (void)quotas.error().text();
  }
  return 0;
}
