// A group of log fields written as one nested object.
#pragma once

#include <string>
#include <vector>

#include "pkg/logcore/field.h"

namespace logfx {

// The fields, in order, as the object field `key`.
logcore::Field FieldsAsObject(std::string key, std::vector<logcore::Field> fields);

}  // namespace logfx
