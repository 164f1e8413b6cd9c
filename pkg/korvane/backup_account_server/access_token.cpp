/*
 * Joins the OAuth error code and its description into one error text.
 */
#include "pkg/korvane/backup_account_server/access_token.h"

namespace backup_account_server {

std::string TokenError::Text() const { return title + ", " + description; }

}  // namespace backup_account_server
