// The error body of every failed control-API route:
//   {"error": {"domain": "ZarnVeltConnector", "code": "<Code>", "message": "<summary>: <cause>"}}
#pragma once

#include <string>

#include "pkg/core/error.h"
#include "pkg/jsonrec/field.h"

namespace api {

// One of the codes below.
using Code = std::string;

inline const Code kInvalidRequestParameters = "InvalidRequestParameters";
inline const Code kRegistrationNotFound = "RegistrationNotFound";
inline const Code kCreateRegistrationError = "CreateRegistrationError";
inline const Code kListRegistrationsError = "ListRegistrationsError";
inline const Code kGetRegistrationError = "GetRegistrationError";
inline const Code kDeleteRegistrationError = "DeleteRegistrationError";
inline const Code kUpdateRegistrationError = "UpdateRegistrationError";
inline const Code kUserInfoError = "UserInfoError";
inline const Code kUpdateConfigurationError = "UpdateConfigurationError";
inline const Code kReconcileError = "ReconcileError";
inline const Code kZarnVeltDomainNotProvisioned = "ZarnVeltDomainNotProvisioned";
inline const Code kRedeployVAError = "RedeployVAError";

inline constexpr const char* kDomain = "ZarnVeltConnector";

struct ErrorDetail {
  std::string domain;
  Code code;
  std::string message;
};

struct ErrorResponse {
  ErrorDetail err;
  // The code, ": " and the message.
  std::string Error() const { return err.code + ": " + err.message; }
};

constexpr auto JsonFields(jsonrec::Tag<ErrorDetail>) {
  return jsonrec::Fields(jsonrec::Required("domain", &ErrorDetail::domain),
                         jsonrec::Required("code", &ErrorDetail::code),
                         jsonrec::Required("message", &ErrorDetail::message));
}

constexpr auto JsonFields(jsonrec::Tag<ErrorResponse>) {
  return jsonrec::Fields(jsonrec::Required("error", &ErrorResponse::err));
}

// The body with domain "ZarnVeltConnector", `code`, and the message `summary`, ": " and the
// cause's text.
ErrorResponse NewErrorWithMessage(const std::string& summary, const Code& code,
                                  const core::Error& cause);

}  // namespace api
