// Token answers of the identity service: no crash and no undefined behaviour on any bytes
// read as the answer of a login (token data and service catalog) and searched for endpoints.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connector/internal/openstack/sdi/catalog.h"
#include "connector/internal/openstack/sdi/credentials.h"
#include "pkg/json_converter/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = json_converter::Parse(text);
  if (!answer.ok()) return 0;
  (void)sdi::ExtractTokenData(*answer, core::Secret("token"));
  auto catalog = sdi::ExtractCatalog(*answer);
  if (!catalog.ok()) return 0;
  for (const char* availability : {"", "internal", "public"}) {
    sdi::EndpointOpts eo;
    eo.type = "identity";
    eo.availability = availability;
    (void)sdi::LocateEndpoint(*catalog, eo);
  }
  return 0;
}
