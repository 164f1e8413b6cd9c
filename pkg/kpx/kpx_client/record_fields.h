// The field tables of the panel's identity-provider records: the one declaration from which
// they are decoded, encoded and compared (jsonrec). Both panel clients read and write these
// records. Include this header only in a .cpp that decodes or encodes: it brings in the full
// JSON library.
#pragma once

#include "pkg/jsonrec/record.h"
#include "pkg/kpx/kpx_client/records.h"

namespace kpx_client {

// Every key of the login answer is Optional, so a missing or null key leaves its field at its
// default. external_id, external_provider, roles and email are plain JSON values and take any
// shape.
constexpr auto JsonFields(jsonrec::Tag<KPXLoginResponse>) {
  using jsonrec::Optional;
  using R = KPXLoginResponse;
  // token and scoped_token decode into core::Secret, so the login answer's tokens stay wrapped as
  // secrets once read.
  return jsonrec::Fields(
      Optional("id", &R::id), Optional("name", &R::name), Optional("is_group", &R::is_group),
      Optional("is_superuser", &R::is_superuser), Optional("is_enabled", &R::is_enabled),
      Optional("description", &R::description), Optional("external_id", &R::external_id),
      Optional("external_provider", &R::external_provider), Optional("roles", &R::roles),
      Optional("email", &R::email), Optional("domain_id", &R::domain_id),
      Optional("project_id", &R::project_id), Optional("token", &R::token),
      Optional("scoped_token", &R::scoped_token));
}

// projects_count is int64_t. Decoding refuses any number that is not a 64-bit integer, such as
// 1e30, -1e300, 3.5 or 2^64-1, instead of converting or cutting it.
constexpr auto JsonFields(jsonrec::Tag<KPXDomainResponse>) {
  using jsonrec::Optional;
  using R = KPXDomainResponse;
  return jsonrec::Fields(Optional("id", &R::id), Optional("name", &R::name),
                         Optional("description", &R::description), Optional("enabled", &R::enabled),
                         Optional("projects_count", &R::projects_count));
}

// Only "data" is read from a list answer; other keys, such as a "total", are ignored.
constexpr auto JsonFields(jsonrec::Tag<KPXDomainsListResponse>) {
  return jsonrec::Fields(jsonrec::Optional("data", &KPXDomainsListResponse::data));
}

constexpr auto JsonFields(jsonrec::Tag<KPXIDPDomainRef>) {
  return jsonrec::Fields(jsonrec::Optional("id", &KPXIDPDomainRef::id));
}

// "domain" is a nested object decoded and encoded by the KPXIDPDomainRef table, so it comes out as
// {"id":"..."}.
constexpr auto JsonFields(jsonrec::Tag<KPXIDPUser>) {
  using jsonrec::Optional;
  using R = KPXIDPUser;
  return jsonrec::Fields(Optional("name", &R::name), Optional("email", &R::email),
                         Optional("type", &R::type), Optional("domain", &R::domain));
}

constexpr auto JsonFields(jsonrec::Tag<KPXIDPGroup>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("name", &KPXIDPGroup::name),
                         Optional("domain", &KPXIDPGroup::domain));
}

// An absent user or group is left out.
constexpr auto JsonFields(jsonrec::Tag<KPXIDPMappingLocal>) {
  using jsonrec::Optional;
  // When both are present, "user" is written before "group".
  return jsonrec::Fields(Optional("user", &KPXIDPMappingLocal::user),
                         Optional("group", &KPXIDPMappingLocal::group));
}

// "type" is written even when it is empty; the other two keys appear only when they hold a value.
// For example, {"sub", {}, false} encodes as {"type":"sub"}.
constexpr auto JsonFields(jsonrec::Tag<KPXIDPMappingRemote>) {
  using jsonrec::OmitEmpty;
  using R = KPXIDPMappingRemote;
  return jsonrec::Fields(jsonrec::Optional("type", &R::type),
                         OmitEmpty("any_one_of", &R::any_one_of), OmitEmpty("regex", &R::regex));
}

// Optional writes both lists even when they are empty, so an empty rule encodes as
// {"local":[],"remote":[]}.
constexpr auto JsonFields(jsonrec::Tag<KPXIDPMappingRule>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("local", &KPXIDPMappingRule::local),
                         Optional("remote", &KPXIDPMappingRule::remote));
}

// The answer record has no client_secret field, so a "client_secret" that the panel sends back is
// ignored and never kept.
constexpr auto JsonFields(jsonrec::Tag<KPXIDPResponse>) {
  using jsonrec::Optional;
  using R = KPXIDPResponse;
  return jsonrec::Fields(
      Optional("id", &R::id), Optional("name", &R::name), Optional("domain_id", &R::domain_id),
      Optional("issuer", &R::issuer), Optional("metadata_url", &R::metadata_url),
      Optional("client_id", &R::client_id), Optional("response_type", &R::response_type),
      Optional("scope", &R::scope), Optional("enabled", &R::enabled),
      Optional("request_timeout", &R::request_timeout), Optional("verify_ssl", &R::verify_ssl),
      Optional("mapping", &R::mapping));
}

constexpr auto JsonFields(jsonrec::Tag<KPXIDPListResponse>) {
  return jsonrec::Fields(jsonrec::Optional("data", &KPXIDPListResponse::data));
}

// An "error" that is present must be an object holding "message"; a plain string there fails
// decoding.
constexpr auto JsonFields(jsonrec::Tag<errorMessage::Detail>) {
  return jsonrec::Fields(jsonrec::Optional("message", &errorMessage::Detail::message));
}

// A missing "error" leaves the message empty rather than failing the decode.
constexpr auto JsonFields(jsonrec::Tag<errorMessage>) {
  return jsonrec::Fields(jsonrec::Optional("error", &errorMessage::error));
}

}  // namespace kpx_client
