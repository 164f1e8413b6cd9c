// Pieces shared by the identity records: links, options, times, and the helpers that read and
// write the members of the identity service's JSON objects.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/urlx/query.h"

namespace keystone {

using Time = std::chrono::system_clock::time_point;

// The "links" member of an object or a list answer: "self", "next", "previous" and their
// like; members that are null are left out.
using Links = std::map<std::string, std::string>;

// The "options" member of a project or a user: each option's value as its compact JSON text.
using Options = std::map<std::string, std::string>;

// Reads a time as the identity service writes it: "2015-11-09T01:42:57.527363Z", with or
// without a fraction and a zone ("2016-11-06T15:32:17.000000" is UTC), or with an offset
// ("+02:00").
core::Result<Time> ParseTime(std::string_view text);

// Readers of one member of a JSON object. A missing or null member gives the empty value;
// a member of another type throws nlohmann's type error, which the decoders turn into an
// error.
std::string StringMember(const nlohmann::json& obj, const char* key);
bool BoolMember(const nlohmann::json& obj, const char* key);
std::vector<std::string> StringListMember(const nlohmann::json& obj, const char* key);
Links LinksMember(const nlohmann::json& obj, const char* key);
Options OptionsMember(const nlohmann::json& obj, const char* key);
std::optional<Time> TimeMember(const nlohmann::json& obj, const char* key);

// Writers of the members of a request body; each sets the member only when the value is set.
void PutString(nlohmann::json& obj, const char* key, const std::string& value);
void PutBool(nlohmann::json& obj, const char* key, const std::optional<bool>& value);
void PutStringList(nlohmann::json& obj, const char* key, const std::vector<std::string>& value);
void PutOptions(nlohmann::json& obj, const char* key, const Options& value);

// Query writers; each sets the key only when the value is set. Lists are joined with ",".
void QueryString(urlx::Values& q, const char* key, const std::string& value);
void QueryBool(urlx::Values& q, const char* key, const std::optional<bool>& value);
void QueryList(urlx::Values& q, const char* key, const std::vector<std::string>& value);

// The error of a create record whose required name is empty: "<kind> name is required".
core::Error NameRequired(std::string_view kind);

}  // namespace keystone
