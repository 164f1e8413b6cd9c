/*
 * Writes a directive's flags, width and precision back out in one fixed order, so equal states
 * give equal strings.
 */
#include "pkg/fmtx/fmtx.h"

namespace fmtx {

std::string MakeFormatString(const FormatState& s, char verb) {
  std::string out = "%";
  if (s.space) out += ' ';
  if (s.plus) out += '+';
  if (s.minus) out += '-';
  if (s.sharp) out += '#';
  if (s.zero) out += '0';
  if (s.width) out += std::to_string(*s.width);
  if (s.precision) out += "." + std::to_string(*s.precision);
  out += verb;
  return out;
}

}  // namespace fmtx
