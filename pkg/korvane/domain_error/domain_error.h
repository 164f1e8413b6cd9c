// The older domain error record, used in the error replies of the management service.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "pkg/core/error.h"

namespace domain_error {

class Domain {
 public:
  Domain() = default;
  Domain(std::string name) : name_(std::move(name)) {}  // NOLINT: a domain is its name
  Domain(const char* name) : name_(name) {}             // NOLINT
  const std::string& str() const { return name_; }
  friend bool operator==(const Domain&, const Domain&) = default;
  // "domain can't be empty" for the empty domain.
  core::Error Validate() const;

 private:
  std::string name_;
};

using Code = std::string;

struct Debug {
  std::string msg;
  std::optional<std::string> origin;  // raw JSON text
  friend bool operator==(const Debug&, const Debug&) = default;
};

struct DomainError {
  Domain domain;
  Code code;
  std::string message;
  std::optional<std::string> context;  // raw JSON text
  std::optional<std::string> kb_link;  // raw JSON text
  std::optional<Debug> debug;

  // "D.C: message", else "D.C: debug msg", else "D.C".
  std::string Error() const;
  friend bool operator==(const DomainError&, const DomainError&) = default;
};

// The record as an error (its text is Error()); found again with core::As<ErrorNode>.
class ErrorNode final : public core::ErrorNode {
 public:
  explicit ErrorNode(DomainError rec) : rec_(std::move(rec)) {}
  std::string Text() const override { return rec_.Error(); }
  const DomainError& record() const { return rec_; }

 private:
  DomainError rec_;
};

core::Error AsError(DomainError rec);

void to_json(nlohmann::ordered_json& j, const DomainError& e);
void from_json(const nlohmann::ordered_json& j, DomainError& e);
void to_json(nlohmann::json& j, const DomainError& e);
void from_json(const nlohmann::json& j, DomainError& e);

}  // namespace domain_error
