// Test checks of secrets: compare (and print on failure) the plain value that core::Secret
// hides from every text output.
#pragma once

#include <optional>
#include <string>

#include "pkg/core/secret.h"

namespace tmtest {

inline std::optional<std::string> Revealed(const std::optional<core::Secret>& s) {
  if (!s) return std::nullopt;
  return s->Reveal();
}

}  // namespace tmtest
