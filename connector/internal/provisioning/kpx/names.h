// The stable keys by which a tenant's resources on the cluster are found again: the project's
// tag and name, and the names derived from the project name.
#pragma once

#include <string>
#include <string_view>

#include "pkg/uuidx/uuid.h"

namespace kpx {

// The lower-cased, unpadded extended-hex Base32 text of the 32-bit FNV-1 hash of `bytes`:
// always 7 characters ("" -> "g4e9rh8", "abc" -> "8ee2uio").
std::string hash32(std::string_view bytes);

// "external:tenant:uuid:" + the tenant UUID's canonical text: the project's only tag.
std::string TenantTag(const uuidx::UUID& tenant);

// hash32(group id) + "/" + hash32(the 16 bytes of the tenant UUID).
std::string ProjectName(const std::string& group_id, const uuidx::UUID& tenant);

// The project's description: "<group name cut to 122> - <tenant name cut to 122>", or the
// tenant name cut to 248 when the group name is empty (cuts in code points, see CutMiddle).
std::string ProjectDescription(const std::string& group_name, const std::string& tenant_name);

// `text` when it has at most `n` code points; else its first k code points, "..." and its
// last n - 3 - k, where k is (n - 3) / 2 rounded up for an even length and down for an odd
// one. Invalid UTF-8 counts one code point per byte.
std::string CutMiddle(const std::string& text, size_t n);

// The appliance service user of a project: "va-" + the project name with "/" as "-".
std::string VAUserName(const std::string& project_name);

}  // namespace kpx
