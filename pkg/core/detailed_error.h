// An error node that can render a detailed, possibly multi-line form of itself (for example its
// chain with call stacks). Loggers write that form next to the plain text when they differ.
#pragma once

#include <string>

namespace core {

class DetailedError {
 public:
  virtual ~DetailedError() = default;
  virtual std::string DetailedText() const = 0;
};

}  // namespace core
