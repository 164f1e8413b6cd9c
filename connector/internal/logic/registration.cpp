#include "connector/internal/logic/registration.h"

namespace logic {

const core::Error ErrRegistrationNotFound = core::New("registration not found");

Registration FromDatabase(const database::Registration& row) {
  Registration r;
  r.ID = row.ID;
  r.UUID = row.UUID;
  r.RegisteredName = row.RegisteredName;
  r.DatacenterURL = row.DatacenterURL;
  r.ClientID = row.ClientID;
  r.ClientSecret = row.ClientSecret.value;
  if (!row.RMXRegistrationUUID.IsNil()) r.RMXRegistrationUUID = row.RMXRegistrationUUID;
  r.IDPID = row.IDPID;
  r.DCIDPID = row.DCIDPID;
  r.OIDCClientID = row.OIDCClientID;
  r.OIDCClientSecret = row.OIDCClientSecret.value;
  r.AdminPanelURL = row.AdminPanelURL;
  r.SelfServicePanelURL = row.SelfServicePanelURL;
  r.Type = RegistrationType(row.Type.str());
  if (!row.PartnerID.IsNil()) r.PartnerID = row.PartnerID.String();
  r.PartnerName = row.PartnerName;
  r.Status = RegistrationStatus(row.Status.str());
  r.Health = HealthStatus(row.Health.str());
  r.CreatedAt = row.CreatedAt;
  r.UpdatedAt = row.UpdatedAt;
  return r;
}

InfraInfo MakeInfraInfo(const Registration& reg, const database::ZarnVeltConfiguration& cfg) {
  InfraInfo i;
  i.ID = reg.ID;
  i.InfraID = reg.UUID;
  i.RMXInfraID = reg.RMXRegistrationUUID ? reg.RMXRegistrationUUID->String() : "";
  i.DatacenterURL = reg.DatacenterURL;
  i.ClientID = reg.ClientID.value_or("");
  i.ClientSecret = reg.ClientSecret.value_or("");
  i.PartnerID = reg.PartnerID.value_or("");
  i.DomainID = cfg.DomainID;
  i.DomainName = cfg.DomainName;
  i.DefaultStoragePolicyID = cfg.DefaultStoragePolicyID;
  i.VAFlavorID = cfg.VAFlavorID;
  i.VANetworkIDs = cfg.VANetworkIDs.values;
  i.VAProjectID = cfg.VAProjectID;
  i.VAProjectName = cfg.VAProjectName;
  i.Type = reg.Type;
  return i;
}

}  // namespace logic
