// The database settings: connection, pool limits, transaction isolation and the key texts of
// the encrypted secret columns.
#pragma once

#include <chrono>
#include <string>

#include "pkg/core/secret.h"

namespace clocking {
class Clock;
}

namespace database {

// Built-in key texts of the two secret columns. Rows already stored with them stay readable
// only while the same texts are configured; operators should set their own.
inline constexpr char kDefaultClientSecretKey[] = "dG0tY2xpZW50LXNlY3JldC1rZXktZGVmYXVsdC0wMDE=";
inline constexpr char kDefaultOIDCClientSecretKey[] =
    "dG0tb2lkYy1jbGllbnQtc2VjcmV0LWtleS1kZWYtMDE=";

struct Options {
  std::string host;
  int port = 0;
  std::string username;
  core::Secret password;
  std::string name;
  int transaction_isolation_level = 0;
  int max_open_conns = 0;
  int max_idle_conns = 0;
  std::chrono::nanoseconds max_conn_lifetime{0};
  std::chrono::nanoseconds max_idle_lifetime{0};
  // The time source of the pool's connection ages and idle times. Required: Open refuses
  // options without one, so that no caller runs on the real clock by omission.
  clocking::Clock* clock = nullptr;
  core::Secret client_secret_key{kDefaultClientSecretKey};
  core::Secret oidc_client_secret_key{kDefaultOIDCClientSecretKey};
};

}  // namespace database
