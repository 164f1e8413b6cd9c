// The control API's request bodies and queries: a body, plain or gzip-compressed, decoded as
// each request record, and a raw query. No crash and no undefined behaviour on any bytes; an
// inflated body never passes the cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connector/internal/api/requests.h"
#include "pkg/jsonrec/record.h"
#include "pkg/servers/json_server/json_server.h"

namespace {

template <class T>
void Decode(const std::string& body, bool gzip) {
  json_server::Request req;
  req.parse_body = [&]() { return json_server::DecodeBody(body, gzip); };
  auto got = json_server::ParseBody<T>(req);
  if constexpr (std::is_same_v<T, api::RegisterRequest>) {
    if (got.ok()) {
      core::Error err = got->Validate();
      (void)err.text();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (bool gzip : {false, true}) {
    auto inflated = json_server::DecodeBody(bytes, gzip);
    if (inflated.ok() && inflated->size() > json_server::kMaxBodyBytes) std::abort();
    Decode<api::RegisterRequest>(bytes, gzip);
    Decode<api::UpdateRegistrationRequest>(bytes, gzip);
    Decode<api::UpdateConfigurationRequest>(bytes, gzip);
    Decode<api::RedeployVARequest>(bytes, gzip);
  }
  auto query = json_server::ParseQuery(bytes);
  if (query.ok()) (void)json_server::FirstValue(*query, "status");
  return 0;
}
