// Rebuilding a printf-style formatting directive from its parts.
#pragma once

#include <optional>
#include <string>

namespace fmtx {

struct FormatState {
  bool space = false;
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool zero = false;
  std::optional<int> width;
  std::optional<int> precision;
};

// "%", the set flags in the order " ", "+", "-", "#", "0", the width, "." and the precision,
// then the verb: {plus, width 6, precision 2} and 'v' give "%+6.2v".
std::string MakeFormatString(const FormatState& state, char verb);

}  // namespace fmtx
