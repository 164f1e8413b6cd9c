// Scope: what a cloud token is issued for: the whole registration, one tenant or one login.
#pragma once

#include <string>

#include "pkg/core/result.h"

namespace token {

struct Scope {
  std::string type;
  std::string value;

  bool IsEmpty() const { return type.empty() && value.empty(); }
  bool operator==(const Scope&) const = default;
};

// The registration's own token: the request carries no scope parameter.
Scope RootScope();
// A token that acts for one tenant of the cloud.
Scope TenantScope(std::string tenant_id);
// A token that acts for one login.
Scope LoginScope(std::string login);

// The scope text placed after the namespace prefix: empty for an empty or root scope,
// "tenant-id:<id>" for a tenant, ":user-manager:<login>" for a login. Other types fail.
core::Result<std::string> ScopeString(const Scope& scope);

// "urn:<domain>:", the namespace prefix of every scope parameter.
std::string NamespacePrefix(const std::string& domain);

}  // namespace token
