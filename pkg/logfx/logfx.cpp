/*
 * Wraps a list of log fields as one object-valued field, in their given order.
 */
#include "pkg/logfx/logfx.h"

namespace logfx {

logcore::Field FieldsAsObject(std::string key, std::vector<logcore::Field> fields) {
  return logcore::Obj(std::move(key), std::move(fields));
}

}  // namespace logfx
