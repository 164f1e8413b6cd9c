// A group of log fields written as one nested object.
#pragma once

#include <string>
#include <vector>

#include "connector/internal/logx/field.h"

namespace logfx {

// The fields, in order, as the object field `key`.
logx::Field FieldsAsObject(std::string key, std::vector<logx::Field> fields);

}  // namespace logfx
