// Domain: what the per-tenant appliance deployer needs of its agent unit. Every operation
// answers the same value for the life of the unit.
#pragma once

#include <memory>
#include <string>

#include "connector/internal/cloud/hub.h"
#include "connector/internal/config/config.h"
#include "connector/internal/database/database.h"
#include "connector/internal/exe/info.h"
#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/logic/registration.h"
#include "connector/internal/openstack/hub.h"
#include "pkg/scribe/registrar.h"

namespace va {

class Domain {
 public:
  virtual ~Domain() = default;
  // A copy of the unit's client builder; its clock also paces the agent wait.
  virtual httpcx::ClientBuilder ClientBuilder() const = 0;
  // The registration's cloud hub.
  virtual std::shared_ptr<cloud::Hub> Cloud() const = 0;
  virtual const config::Config& Config() const = 0;
  virtual std::shared_ptr<database::Database> Database() const = 0;
  virtual std::string ErrorDomain() const = 0;
  virtual exe::Info ExeInfo() const = 0;
  virtual const logic::InfraInfo& InfraInfo() const = 0;
  // The OpenStack hub of the connector's domain.
  virtual std::shared_ptr<openstack::Hub> Openstack() const = 0;
  virtual const scribe::Registrar& Registrar() const = 0;
};

}  // namespace va
