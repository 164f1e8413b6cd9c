// What a password login sends (Credentials with its Scope) and what it returns (TokenData).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "pkg/clocking/clock.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"

namespace sdi {

// The scope of a token as the Identity API defines it. A project named by name needs its
// domain (DomainID or DomainName); all empty: an unscoped token.
struct Scope {
  std::string project_id;
  std::string project_name;
  std::string domain_id;
  std::string domain_name;
  bool system = false;
};

struct Credentials {
  std::string username;  // with domain_id or domain_name
  std::string user_id;   // instead of username
  core::Secret password;
  std::string domain_id;    // of the user
  std::string domain_name;  // of the user
  Scope scope;
};

// A reference to an identity object as the token names it.
struct TokenObject {
  std::string id;
  std::string name;
  std::string domain_id;  // the object's domain, when the token names one
};

struct TokenData {
  core::Secret token;  // from the answer's header X-Subject-Token
  clocking::Time expires_at;
  TokenObject user;
  TokenObject project;  // empty for a domain-scoped token
  TokenObject domain;   // empty for a project-scoped token
  std::vector<TokenObject> roles;
};

// The body of the token request: password method, the user and the scope. It holds the
// password, so it is a secret itself, written without a plain copy on the way.
core::Result<core::Secret> PasswordAuthBody(const Credentials& creds);

// Reads the token data from the "token" object of the answer; `token` is the header's value.
// Once dropped, the token stays masked in peers' texts until its expiry (core::MaskDroppedUntil).
core::Result<TokenData> ExtractTokenData(const nlohmann::json& answer, core::Secret token);

}  // namespace sdi
