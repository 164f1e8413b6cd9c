// The controllers of the control API as its routes call them. The routes (ctrlapiunit) see
// only these interfaces; the implementations live beside this file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connector/internal/api/responses.h"
#include "connector/internal/logic/registration.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/uuidx/uuid.h"

namespace reconcile {
class Registry;
}

namespace controller {

struct RegistrationResult {
  uuidx::UUID id;
  std::string device_code;
  int64_t expires_in = 0;
  logic::RegistrationType registration_type;
  std::string user_code;
  std::string verification_uri;
};

struct RedeployVAResult {
  std::string task_uuid;
};

struct UpdateConfigurationParams {
  std::string storage_policy_id;
  std::string flavor;
  std::vector<std::string> networks;
};

struct UserInfoParams {
  std::string kpx_token;
  std::string korvane_token;
};

class RegistrationController {
 public:
  virtual ~RegistrationController() = default;
  virtual core::Error Delete(const core::Context& ctx, const uuidx::UUID& id, bool force) = 0;
  // Finishes every deletion left under way (rows unregistered) by a deletion that was cut:
  // withdraws each from ZVMS and removes its row. One that fails again is logged and stays for
  // a later DELETE or the next start.
  virtual core::Error FinishDeletions(const core::Context& ctx) = 0;
  virtual core::Result<logic::Registration> Get(const core::Context& ctx,
                                                const uuidx::UUID& id) = 0;
  // The listing the control API shows: the registrations without their secrets, which it
  // neither reads nor decrypts.
  virtual core::Result<std::vector<logic::Registration>> List(const core::Context& ctx) = 0;
  virtual core::Result<std::vector<logic::Registration>> ListByStatus(
      const core::Context& ctx, const logic::RegistrationStatus& status) = 0;
  // The registry of the nine reconcilers, built with the controller; it lives as long as the
  // controller.
  virtual std::shared_ptr<const reconcile::Registry> Reconcilers() const = 0;
  virtual core::Result<RedeployVAResult> RedeployVA(const core::Context& ctx,
                                                    const uuidx::UUID& registration_id,
                                                    const std::string& tenant_uuid) = 0;
  virtual core::Result<RegistrationResult> Register(const core::Context& ctx,
                                                    const logic::RegistrationParams& params) = 0;
  virtual core::Error UpdateSelfServicePanelURL(const core::Context& ctx, const uuidx::UUID& id,
                                                const std::string& url) = 0;
};

class ConfigurationController {
 public:
  virtual ~ConfigurationController() = default;
  virtual core::Error UpdateConfiguration(const core::Context& ctx,
                                          const UpdateConfigurationParams& params) = 0;
};

class UserInfoController {
 public:
  virtual ~UserInfoController() = default;
  virtual core::Result<api::UserInfoResponse> GetUserInfo(const core::Context& ctx,
                                                          const UserInfoParams& params) = 0;
};

}  // namespace controller
