// The JSON text columns as read back from the database: no crash and no undefined behaviour on
// any stored text; a text that is read writes back to a text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connector/internal/database/json_columns.h"

namespace {

template <class Column>
void RoundTrip(std::string_view stored) {
  Column column;
  if (column.Scan(stored)) return;
  auto written = column.ToParam();
  if (!written.ok() || !written->value) std::abort();
  Column back;
  if (back.Scan(*written->value) || !(back == column)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<database::StringsJSON>(text);
  RoundTrip<database::PartnerGroupsJSON>(text);
  return 0;
}
