// The user operations of the identity service: "users.list", "users.get", "users.create" and
// "users.delete".
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/keystone/user.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

struct User;

class IdentityServiceUsers : public Facade {
 public:
  using Facade::Facade;

  // GET users with the filters, all pages; 200, 204 or 300 for each page.
  core::Result<std::vector<User>> List(const core::Context& ctx,
                                       const keystone::UserListOpts& opts) const;
  // GET users/{id}; 200.
  core::Result<User> Get(const core::Context& ctx, const std::string& id) const;
  // POST users; 201. An empty name fails before any request.
  core::Result<User> Create(const core::Context& ctx, const keystone::UserCreateOpts& opts) const;
  // DELETE users/{id}; 202 or 204.
  core::Error Delete(const core::Context& ctx, const std::string& id) const;
};

// A user as the identity service returned it, with the facade that returned it.
struct User : keystone::User {
  using Object = keystone::User;

  IdentityServiceUsers service;
};

}  // namespace sdi
