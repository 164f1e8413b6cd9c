// The answer bodies of the control API's routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/json_converter/rfc3339.h"
#include "pkg/jsonrec/field.h"

namespace api {

// expires_in is zero by default, so a default-built answer holds no indeterminate number.
struct RegisterResponse {
  std::string id;
  std::string device_code;
  int64_t expires_in = 0;
  std::string registration_type;
  std::string user_code;
  std::string verification_uri_complete;
};

// The three std::optional members are the ones mapped with Optional below. Every other member is
// Required.
struct RegistrationItem {
  std::string id;
  std::string registration_name;
  std::string datacenter_url;
  std::string status;
  std::string type;
  std::optional<std::string> tenant_id;
  std::optional<std::string> partner_name;
  std::optional<std::string> self_service_panel_url;
  std::string health;
  // The empty braces value-initialize the date, so a default item has a defined value.
  json_converter::TimePoint registration_date{};
};

struct RedeployVAResponse {
  std::string task_uuid;
};

// Every member, texts and lists alike, is mapped with OmitEmpty, unlike the Required and Optional
// keys of the other answers.
struct UserAccessPolicy {
  std::string tid;
  std::string tuid;
  std::string rs;
  std::string rn;
  std::string rp;
  std::string role_id;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// enabled defaults to false. language is the only std::optional member.
struct UserInfoResponse {
  std::string sub;
  std::string aud;
  std::string email;
  std::string name;
  std::string given_name;
  std::string family_name;
  std::vector<std::string> tenants;
  bool enabled = false;
  std::vector<UserAccessPolicy> roles;
  std::optional<std::string> language;
};

// One Required key for each member, each key spelled the same as its member.
constexpr auto JsonFields(jsonrec::Tag<RegisterResponse>) {
  using jsonrec::Required;
  return jsonrec::Fields(
      Required("id", &RegisterResponse::id),
      Required("device_code", &RegisterResponse::device_code),
      Required("expires_in", &RegisterResponse::expires_in),
      Required("registration_type", &RegisterResponse::registration_type),
      Required("user_code", &RegisterResponse::user_code),
      Required("verification_uri_complete", &RegisterResponse::verification_uri_complete));
}

// Optional pairs with the std::optional members, so an absent tenant, partner or panel URL stays
// distinct from an empty text.
constexpr auto JsonFields(jsonrec::Tag<RegistrationItem>) {
  using jsonrec::Optional;
  using jsonrec::Required;
  return jsonrec::Fields(
      Required("id", &RegistrationItem::id),
      Required("registration_name", &RegistrationItem::registration_name),
      Required("datacenter_url", &RegistrationItem::datacenter_url),
      Required("status", &RegistrationItem::status), Required("type", &RegistrationItem::type),
      Optional("tenant_id", &RegistrationItem::tenant_id),
      Optional("partner_name", &RegistrationItem::partner_name),
      Optional("self_service_panel_url", &RegistrationItem::self_service_panel_url),
      Required("health", &RegistrationItem::health),
      Required("registration_date", &RegistrationItem::registration_date));
}

// A single Required key.
constexpr auto JsonFields(jsonrec::Tag<RedeployVAResponse>) {
  return jsonrec::Fields(jsonrec::Required("task_uuid", &RedeployVAResponse::task_uuid));
}

constexpr auto JsonFields(jsonrec::Tag<UserAccessPolicy>) {
  using jsonrec::OmitEmpty;
  return jsonrec::Fields(
      OmitEmpty("tid", &UserAccessPolicy::tid), OmitEmpty("tuid", &UserAccessPolicy::tuid),
      OmitEmpty("rs", &UserAccessPolicy::rs), OmitEmpty("rn", &UserAccessPolicy::rn),
      OmitEmpty("rp", &UserAccessPolicy::rp), OmitEmpty("role_id", &UserAccessPolicy::role_id),
      OmitEmpty("allow", &UserAccessPolicy::allow), OmitEmpty("deny", &UserAccessPolicy::deny));
}

// Every key but language is Required. language is a std::optional mapped with OmitEmpty, not with
// the Optional used in RegistrationItem.
constexpr auto JsonFields(jsonrec::Tag<UserInfoResponse>) {
  using jsonrec::Required;
  return jsonrec::Fields(
      Required("sub", &UserInfoResponse::sub), Required("aud", &UserInfoResponse::aud),
      Required("email", &UserInfoResponse::email), Required("name", &UserInfoResponse::name),
      Required("given_name", &UserInfoResponse::given_name),
      Required("family_name", &UserInfoResponse::family_name),
      Required("tenants", &UserInfoResponse::tenants),
      Required("enabled", &UserInfoResponse::enabled), Required("roles", &UserInfoResponse::roles),
      jsonrec::OmitEmpty("language", &UserInfoResponse::language));
}

}  // namespace api
