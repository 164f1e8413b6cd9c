// The older domain error record, used in the error replies of the management service.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "pkg/core/error.h"
#include "pkg/jsonrec/codec.h"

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

}  // namespace domain_error

// The record inside other JSON documents and error bodies. Raw members ("context", "kb_link",
// "debug.origin") are kept as their compact JSON text; a kept text that is no JSON is written
// as a JSON string of it.
template <>
struct jsonrec::ValueCodec<domain_error::DomainError> {
  static core::Error Decode(const nlohmann::json& j, domain_error::DomainError& out,
                            const Caps& caps);
  static core::Error Decode(const nlohmann::ordered_json& j, domain_error::DomainError& out,
                            const Caps& caps);
  static void Encode(nlohmann::ordered_json& j, const domain_error::DomainError& e);
};
