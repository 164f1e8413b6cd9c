/*
 * Parses a registration id. The input's length alone picks its form, and each form is reduced to
 * the 36-character canonical text before it goes to uuidx::UUID::Parse.
 */
#include "connector/internal/unit/ctrlapiunit/uuid_param.h"

#include <cctype>
#include <string>

namespace ctrlapiunit {

core::Result<uuidx::UUID> parseUUID(std::string_view text) {
  std::string_view s = text;
  switch (s.size()) {
    case 36:
      break;
    case 45:  // urn:uuid:xxxxxxxx-...
      // The prefix must be all lowercase or all uppercase, so a mixed form such as "Urn:uuid:" is
      // refused.
      if (s.substr(0, 9) != "urn:uuid:" && s.substr(0, 9) != "URN:UUID:") {
        return core::New("invalid urn prefix: \"" + std::string(s.substr(0, 9)) + "\"");
      }
      s.remove_prefix(9);
      break;
    case 38:  // {xxxxxxxx-...}
      if (s.front() != '{' || s.back() != '}') return core::New("invalid UUID format");
      s = s.substr(1, 36);
      break;
    // Dashes go in before indexes 8, 12, 16 and 20, which rebuilds the 8-4-4-4-12 groups: 32
    // digits become 36 characters.
    case 32: {  // 32 hex digits
      std::string canonical;
      for (std::size_t i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) canonical += '-';
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
          return core::New("invalid UUID format");
        }
        canonical += s[i];
      }
      auto u = uuidx::UUID::Parse(canonical);
      if (!u) return core::New("invalid UUID format");
      return *u;
    }
    default:
      // The length reported is that of the input as given.
      return core::New("invalid UUID length: " + std::to_string(text.size()));
  }
  auto u = uuidx::UUID::Parse(s);
  if (!u) return core::New("invalid UUID format");
  return *u;
}

}  // namespace ctrlapiunit
