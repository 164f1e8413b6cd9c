/*
 * Builds scopes of three kinds and turns a scope into the text that follows the namespace prefix.
 * The root and empty scopes both give empty text.
 */
#include "pkg/token/scope.h"

#include <fmt/format.h>

#include "pkg/strx/strx.h"

namespace token {

Scope RootScope() { return Scope{"root", ""}; }

Scope TenantScope(std::string tenant_id) { return Scope{"tenant", std::move(tenant_id)}; }

Scope LoginScope(std::string login) { return Scope{"login", std::move(login)}; }

core::Result<std::string> ScopeString(const Scope& scope) {
  if (scope.IsEmpty() || scope.type == "root") return std::string();
  if (scope.type == "tenant") return "tenant-id:" + scope.value;
  if (scope.type == "login") return ":user-manager:" + scope.value;
  // A scope with an empty type but a value is not empty, so it also fails here, with "" quoted.
  return core::New(fmt::format("scope type {} is not supported", strx::Quote(scope.type)));
}

std::string NamespacePrefix(const std::string& domain) { return "urn:" + domain + ":"; }

}  // namespace token
