// Identity service answers and their times: no crash and no undefined behaviour on any bytes,
// whichever record they are read as.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connector/internal/openstack/keystone/catalog.h"
#include "connector/internal/openstack/keystone/decode.h"
#include "connector/internal/openstack/keystone/domain.h"
#include "connector/internal/openstack/keystone/group.h"
#include "connector/internal/openstack/keystone/project.h"
#include "connector/internal/openstack/keystone/role.h"
#include "connector/internal/openstack/keystone/time.h"
#include "connector/internal/openstack/keystone/user.h"
#include "connector/internal/provisioning/kpx/assignments_page.h"
#include "pkg/json_converter/parse.h"

namespace {

// Reads the answer both ways a record arrives: as the single object under key and as the items of
// the list under items_key. Results are discarded; only a crash or sanitizer report counts.
template <class T>
void Decode(const nlohmann::json& answer, const char* key, const char* items_key) {
  (void)keystone::DecodeMember<T>(answer, key);
  (void)keystone::DecodeListMember<T>(answer, items_key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)keystone::ParseTime(text);

  // Text that is not JSON ends the run here; ParseTime above took the raw bytes, while the
  // decoders below need a parsed value.
  auto answer = json_converter::Parse(text);
  if (!answer.ok()) return 0;
  // The same answer goes to every record type, so a body shaped for one record is also read as
  // each of the others.
  Decode<keystone::Project>(*answer, "project", "projects");
  Decode<keystone::User>(*answer, "user", "users");
  Decode<keystone::Role>(*answer, "role", "roles");
  Decode<keystone::Domain>(*answer, "domain", "domains");
  Decode<keystone::Group>(*answer, "group", "groups");
  Decode<keystone::CatalogService>(*answer, "service", "services");
  Decode<keystone::CatalogEndpoint>(*answer, "endpoint", "endpoints");
  (void)kpx::DecodeAssignmentsPage(*answer);
  // Every path returns zero; findings show up only as crashes or sanitizer reports.
  return 0;
}
