// User: a user record of the account server.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/uuidx/uuid.h"

namespace account_servers_users {

using NotificationType = std::string;

struct Contact {
  std::string email;      // "email"
  std::string firstname;  // "firstname", left out when empty
  std::string lastname;   // "lastname", left out when empty
  friend bool operator==(const Contact&, const Contact&) = default;
};

struct User {
  uuidx::UUID id;                               // "id"
  int64_t version = 0;                          // "version"
  bool enabled = false;                         // "enabled"
  std::string login;                            // "login"
  uuidx::UUID tenant_id;                        // "tenant_id"
  Contact contact;                              // "contact"
  std::optional<std::string> language;          // "language", left out when absent
  uuidx::UUID personal_tenant_id;               // "personal_tenant_id"
  std::vector<NotificationType> notifications;  // "notifications"
  friend bool operator==(const User&, const User&) = default;
};

void to_json(nlohmann::ordered_json& j, const User& u);
void from_json(const nlohmann::json& j, User& u);

}  // namespace account_servers_users
