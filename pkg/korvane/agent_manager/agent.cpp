/*
 * Converts an agent's "registration_date" between a JSON string and RegistrationTime through
 * ParseRegistrationTime and FormatRegistrationTime.
 */
#include "pkg/korvane/agent_manager/agent.h"

#include <nlohmann/json.hpp>

#include "pkg/jsonrec/decode_error.h"

namespace agent_manager {

core::Error RegistrationTimeText::Decode(const nlohmann::json& j, RegistrationTime& out) const {
  if (!j.is_string()) {
    // A null reaches this check as well, because agent.h marks the field NullIsValue.
    return jsonrec::FixedText("failed to parse time: \"registration_date\" is not a string");
  }
  auto t = ParseRegistrationTime(j.get_ref<const std::string&>());
  if (!t.ok()) return jsonrec::FixedText("failed to parse time: " + t.error().text());
  out.time = *t;
  return {};
}

void RegistrationTimeText::Encode(nlohmann::ordered_json& j, const RegistrationTime& t) const {
  j = FormatRegistrationTime(t.time);
}

}  // namespace agent_manager
