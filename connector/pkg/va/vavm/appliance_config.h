// What the virtual appliance is told at its first boot: its root password, the SSH daemon and
// FIPS switches, how it reaches the cluster's identity service and how its agent registers in
// the cloud.
#pragma once

#include <string>

#include "pkg/core/secret.h"

namespace vavm {

// The project that the appliance works in.
struct KPXScope {
  std::string DomainName;
  std::string ProjectName;
};

// How the appliance logs in to the cluster's identity service.
struct KPXCredentials {
  // The identity address, with or without scheme and port.
  std::string Address;
  // The domain of the user.
  std::string DomainName;
  std::string UserName;
  core::Secret Password;
  KPXScope Scope;
};

// How the appliance's agent registers in the cloud.
struct RegistrationCredentials {
  core::Secret Token;
  // The cloud address that the agent registers with.
  std::string Host;
};

struct ApplianceConfig {
  // Empty: no root password is set.
  core::Secret RootPassword;
  bool EnableSSHD = false;
  bool EnableFIPS = false;
  KPXCredentials KPX;
  RegistrationCredentials Registration;
};

}  // namespace vavm
