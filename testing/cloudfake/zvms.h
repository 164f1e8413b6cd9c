// Zvms: the Zarn Velt management service's routes under /api/zarn_velt/v1 (registrations,
// their identity-provider client and usages, VA redeploys), served by an httpfake::Server.
//
//   httpfake::Server server;
//   cloudfake::Zvms zvms(server);
//   zvms.RefuseUsage("tenant-2", "UnknownTenant", "no such tenant");
//   ... RegisterCluster, UpdateUsages ... against server.Url() ...
//
// Registration ids are random UUIDs; their OAuth clients are "zvc-<n>" with the secret
// "zvc-secret-<n>". A registration needs a bearer token (401 without one) and a body in the
// shape of a registration request (400 otherwise); what was asked is kept (Registrations). Unknown
// registrations get 404 with a domain error. A usage item is answered with its usage type as the
// offering item, and with an error when its tenant was refused. A usage body may come
// gzip-compressed ("Content-Encoding: gzip"); another encoding is refused with 415.
//
// A registration or a redeploy sent with an "Idempotency-Key" header that the service has seen
// for that route is answered with the first one's answer and makes nothing (the header as the
// IETF draft of that name has it). AfterRegistering makes the next registration, then answers
// it late or not at all, as a service whose answer is lost on the way.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/httpfake/fake_server.h"

namespace cloudfake {

class Zvms {
 public:
  static constexpr const char* kPartnerID = "6f1c2b9e-3d4a-4e5f-8a7b-1c2d3e4f5a6b";
  static constexpr const char* kPartnerName = "Partner One";

  // A POST /registrations as the service took it.
  struct RegistrationRequest {
    std::string bearer;  // the token of the Authorization header
    std::string cluster_name;
    std::string registration_type;
    std::vector<std::string> capabilities;
    std::string admin_management_panel_url;
  };

  explicit Zvms(httpfake::Server& server, std::string base_path = "");

  // Usage items of `tenant_id` are answered with this error record from now on.
  void RefuseUsage(std::string tenant_id, std::string code, std::string message);
  // A registration that exists from now on (as if registered earlier).
  void AddRegistration(std::string id);
  // The usage report bodies of known registrations, decompressed, in order.
  std::vector<std::string> UsageReports() const;
  // The next registration is made, then answered as `how` plays it: its fault (a dropped
  // connection) or its delay; the status and body are the registration's own.
  void AfterRegistering(httpfake::Reply how);
  // The tenants of the redeploys started, in order.
  std::vector<std::string> Redeploys() const;
  // Registrations that exist, in creation order.
  std::vector<std::string> RegistrationIDs() const;
  // The registrations made, as asked, in order.
  std::vector<RegistrationRequest> Registrations() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cloudfake
