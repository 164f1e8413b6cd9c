// User: a user record of the account server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/jsonrec/field.h"
#include "pkg/uuidx/uuid.h"

namespace account_servers_users {

using NotificationType = std::string;

// The email is kept in both encodings, while an empty first or last name is written the same way
// as a missing one, by leaving the key out.
struct Contact {
  std::string email;      // "email"
  std::string firstname;  // "firstname", left out when empty
  std::string lastname;   // "lastname", left out when empty
  friend bool operator==(const Contact&, const Contact&) = default;
};

// Equality is defaulted over every field, including contact and the order of notifications, so a
// user read back compares whole with the one written.
struct User {
  uuidx::UUID id;                               // "id"
  int64_t version = 0;                          // "version"
  bool enabled = false;                         // "enabled"
  std::string login;                            // "login"
  uuidx::UUID tenant_id;                        // "tenant_id"
  Contact contact;                              // "contact"
  // nullopt is left out when writing, which differs from an empty string, since an empty string is
  // written.
  std::optional<std::string> language;          // "language", left out when absent
  uuidx::UUID personal_tenant_id;               // "personal_tenant_id"
  std::vector<NotificationType> notifications;  // "notifications"
  friend bool operator==(const User&, const User&) = default;
};

// OmitEmpty on the names matches what to_json writes by hand.
constexpr auto JsonFields(jsonrec::Tag<Contact>) {
  return jsonrec::Fields(jsonrec::Optional("email", &Contact::email),
                         jsonrec::OmitEmpty("firstname", &Contact::firstname),
                         jsonrec::OmitEmpty("lastname", &Contact::lastname));
}

// Lists all nine fields in the same key order as to_json; each is Optional, so a missing or null
// key keeps the zero value.
constexpr auto JsonFields(jsonrec::Tag<User>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("id", &User::id), Optional("version", &User::version),
                         Optional("enabled", &User::enabled), Optional("login", &User::login),
                         Optional("tenant_id", &User::tenant_id),
                         Optional("contact", &User::contact), Optional("language", &User::language),
                         Optional("personal_tenant_id", &User::personal_tenant_id),
                         Optional("notifications", &User::notifications));
}

}  // namespace account_servers_users
