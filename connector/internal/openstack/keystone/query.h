// Writers of the list filters of the cluster's services into a query: each key is set only
// when its value is set.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/urlx/query.h"

namespace keystone {

void QueryString(urlx::Values& q, const char* key, const std::string& value);
void QueryBool(urlx::Values& q, const char* key, const std::optional<bool>& value);
// The values joined with ",".
void QueryList(urlx::Values& q, const char* key, const std::vector<std::string>& value);
// Set when the value is not 0.
void QueryInt(urlx::Values& q, const char* key, int value);

}  // namespace keystone
