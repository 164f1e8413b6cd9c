// Domain: what the usage job of an agent unit takes from its unit. Every operation answers
// the same value for the life of the unit.
#pragma once

#include <memory>

#include "connector/internal/config/config.h"
#include "connector/internal/database/database.h"
#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/logic/registration.h"
#include "connector/internal/zarnvelt/hub.h"

namespace usageunit {

class Domain {
 public:
  virtual ~Domain() = default;
  virtual const config::Config& Config() const = 0;
  virtual std::shared_ptr<database::Database> Database() const = 0;
  virtual std::shared_ptr<zarnvelt::Hub> ZarnVelt() const = 0;
  // A copy of the process's client builder; its clock also paces the job.
  virtual httpcx::ClientBuilder HCB() const = 0;
  virtual const logic::InfraInfo& InfraInfo() const = 0;
};

}  // namespace usageunit
