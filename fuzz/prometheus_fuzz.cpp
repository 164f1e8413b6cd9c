// Answers of the Prometheus instant query, the 200 answer and a refusal's error envelope: no
// crash and no undefined behaviour on any bytes; a decoded result fills only the member of its
// type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/clients/prometheus/api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)prometheus::DecodeRefusal(text);
  auto result = prometheus::DecodeResponse(text);
  if (!result.ok()) {
    (void)result.error().text();
    return 0;
  }
  const prometheus::QueryResult& r = *result;
  const int filled =
      !r.vector.empty() + !r.matrix.empty() + r.scalar.has_value() + r.string.has_value();
  if (filled > 1) std::abort();
  if ((!r.vector.empty() && r.type != "vector") || (!r.matrix.empty() && r.type != "matrix") ||
      (r.scalar && r.type != "scalar") || (r.string && r.type != "string")) {
    std::abort();
  }
  return 0;
}
