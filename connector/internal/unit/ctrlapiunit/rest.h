// The routes of the control API, below the base path "/api/zarn-velt-connector/v1": every
// route answers one method, reads its inputs in a fixed order and answers a failure with the
// error body of its code. The handlers log with the request's structured logger.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connector/internal/unit/ctrlapiunit/controller/controller.h"
#include "pkg/http/server/router.h"
#include "pkg/servers/json_server/json_server.h"

namespace ctrlapiunit {

inline constexpr const char* kBasePath = "/api/zarn-velt-connector/v1";

struct rest {
  std::shared_ptr<controller::ConfigurationController> configuration_controller;
  std::shared_ptr<controller::RegistrationController> registration_controller;
  std::shared_ptr<controller::UserInfoController> user_info_controller;

  json_server::Response CreateRegistration(json_server::Request& r) const;
  json_server::Response ListRegistrations(json_server::Request& r) const;
  json_server::Response GetRegistration(json_server::Request& r) const;
  json_server::Response DeleteRegistration(json_server::Request& r) const;
  json_server::Response UpdateRegistration(json_server::Request& r) const;
  json_server::Response GetUserInfo(json_server::Request& r) const;
  json_server::Response UpdateConfiguration(json_server::Request& r) const;
  json_server::Response ReconcileAll(json_server::Request& r) const;
  json_server::Response RedeployVA(json_server::Request& r) const;
  // POST /admin/reconcile-<name>.
  json_server::Response reconcileByName(json_server::Request& r, const std::string& name) const;
};

struct route {
  std::string method;
  std::string path;  // below the base path
  json_server::Handler handler;
  json_server::HandleOptions options;
};

// The 17 routes, in the order of the table.
std::vector<route> createRoutingTable(std::shared_ptr<const rest> r);

// Mounts the routes below the base path.
void mountRoutes(server::Router& router, const std::vector<route>& routes);

}  // namespace ctrlapiunit
