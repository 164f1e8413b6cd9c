// The JSON records of the panel's identity-provider routes, which both panel clients read and
// write. Read records decode with unknown keys ignored and missing or null ones left empty. Written
// records encode their keys in the order below; a key marked "left out" is not sent when its field
// is empty (empty text, 0, false, an empty list, an absent record), so such a field cannot be set
// to that value.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/secret.h"

namespace kpx_client {

struct KPXLoginRequest {
  std::string username;
  core::Secret password;
  std::optional<std::string> domain;   // left out when absent
  std::optional<std::string> project;  // left out when absent
};

struct KPXLoginResponse {
  std::string id;
  std::string name;
  bool is_group = false;
  bool is_superuser = false;
  bool is_enabled = false;
  std::string description;
  // Values the panel sends in shapes of its own; kept as they came.
  nlohmann::json external_id;
  nlohmann::json external_provider;
  nlohmann::json roles;
  nlohmann::json email;
  std::string domain_id;
  std::string project_id;
  core::Secret token;
  core::Secret scoped_token;
};

struct KPXDomainResponse {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = false;
  int64_t projects_count = 0;
  friend bool operator==(const KPXDomainResponse&, const KPXDomainResponse&) = default;
};

struct KPXDomainsListResponse {
  std::vector<KPXDomainResponse> data;
};

// Mapping rules of an identity provider: who a token's holder becomes on the panel.

struct KPXIDPDomainRef {
  std::string id;
  friend bool operator==(const KPXIDPDomainRef&, const KPXIDPDomainRef&) = default;
};

struct KPXIDPUser {
  std::string name;
  std::string email;
  std::string type;
  KPXIDPDomainRef domain;
  friend bool operator==(const KPXIDPUser&, const KPXIDPUser&) = default;
};

struct KPXIDPGroup {
  std::string name;
  KPXIDPDomainRef domain;
  friend bool operator==(const KPXIDPGroup&, const KPXIDPGroup&) = default;
};

struct KPXIDPMappingLocal {
  std::optional<KPXIDPUser> user;    // left out when absent
  std::optional<KPXIDPGroup> group;  // left out when absent
  friend bool operator==(const KPXIDPMappingLocal&, const KPXIDPMappingLocal&) = default;
};

struct KPXIDPMappingRemote {
  std::string type;
  std::vector<std::string> any_one_of;  // left out when empty
  bool regex = false;                   // left out when false
  friend bool operator==(const KPXIDPMappingRemote&, const KPXIDPMappingRemote&) = default;
};

struct KPXIDPMappingRule {
  std::vector<KPXIDPMappingLocal> local;
  std::vector<KPXIDPMappingRemote> remote;
  friend bool operator==(const KPXIDPMappingRule&, const KPXIDPMappingRule&) = default;
};

struct KPXIDPResponse {
  std::string id;
  std::string name;
  std::string domain_id;
  std::string issuer;
  std::string metadata_url;
  std::string client_id;
  std::string response_type;
  std::string scope;
  bool enabled = false;
  int64_t request_timeout = 0;
  bool verify_ssl = false;
  std::vector<KPXIDPMappingRule> mapping;
  friend bool operator==(const KPXIDPResponse&, const KPXIDPResponse&) = default;
};

struct KPXIDPListResponse {
  std::vector<KPXIDPResponse> data;
};

// The settings of one identity provider that a creation or update writes. Fields that hold
// the empty value are not sent (see KPXIDPRequest): an update leaves them as the panel has them.
struct IDPParams {
  std::string name;
  std::string issuer;
  std::string client_id;
  core::Secret client_secret;
  std::string metadata_url;
  std::string scope;
  std::vector<KPXIDPMappingRule> mapping;
  bool verify_ssl = false;
  int64_t request_timeout = 0;  // seconds
  std::string claims_transformation;
  bool allow_token_api_access = false;
};

// The body of an identity-provider creation or update (both panel clients write it): the
// settings, with "response_type" after "mapping". Every key is left out when its field is
// empty, so an update changes exactly the fields that hold a value.
struct KPXIDPRequest {
  IDPParams params;
  std::string response_type;
  // Sends "mapping" also when the list is empty: a write that removes every rule (an omitted
  // "mapping" leaves the rules as they are).
  bool send_empty_mapping = false;
};

// The panel's error answer: {"error": {"message": "..."}}.
struct errorMessage {
  struct Detail {
    std::string message;
  };
  Detail error;
};

// Decoded, encoded and compared by their field tables (record_fields.h). The rule list and the
// request body also convert to JSON by assignment, as their writers use them.
void to_json(nlohmann::ordered_json& j, const KPXIDPMappingRule& v);
void to_json(nlohmann::ordered_json& j, const KPXIDPRequest& v);

}  // namespace kpx_client
