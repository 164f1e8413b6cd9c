/*
 * Converts a User to and from JSON with nlohmann. Writing uses ordered_json, so keys keep a fixed
 * order, and leaves out empty names and an absent language. Reading goes field by field through
 * json_converter::ReadField and enters "contact" only when it is present and not null.
 */
#include "pkg/korvane/backup_account_server/account_servers_users/user.h"

#include <nlohmann/json.hpp>

#include "pkg/json_converter/fields.h"

namespace account_servers_users {

using json_converter::ReadField;

void to_json(nlohmann::ordered_json& j, const User& u) {
  // The email is always written, even when empty; the names are written only when non-empty.
  nlohmann::ordered_json contact = {{"email", u.contact.email}};
  if (!u.contact.firstname.empty()) contact["firstname"] = u.contact.firstname;
  if (!u.contact.lastname.empty()) contact["lastname"] = u.contact.lastname;
  // Keys come out as id, version, enabled, login, tenant_id, contact, then language if set,
  // personal_tenant_id and notifications; UUIDs are written as their String() text.
  j = nlohmann::ordered_json{{"id", u.id.String()},
                             {"version", u.version},
                             {"enabled", u.enabled},
                             {"login", u.login},
                             {"tenant_id", u.tenant_id.String()},
                             {"contact", std::move(contact)}};
  if (u.language) j["language"] = *u.language;
  j["personal_tenant_id"] = u.personal_tenant_id.String();
  j["notifications"] = u.notifications;
}

void from_json(const nlohmann::json& j, User& u) {
  json_converter::ExpectObject(j, "a user");
  ReadField(j, "id", u.id);
  ReadField(j, "version", u.version);
  ReadField(j, "enabled", u.enabled);
  ReadField(j, "login", u.login);
  ReadField(j, "tenant_id", u.tenant_id);
  // A missing or null "contact" leaves u.contact as it was.
  if (auto it = j.find("contact"); it != j.end() && !it->is_null()) {
    json_converter::ExpectObject(*it, "a contact");
    ReadField(*it, "email", u.contact.email);
    ReadField(*it, "firstname", u.contact.firstname);
    ReadField(*it, "lastname", u.contact.lastname);
  }
  ReadField(j, "language", u.language);
  ReadField(j, "personal_tenant_id", u.personal_tenant_id);
  ReadField(j, "notifications", u.notifications);
}

}  // namespace account_servers_users
