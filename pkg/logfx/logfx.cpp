#include "pkg/logfx/logfx.h"

namespace logfx {

logx::Field FieldsAsObject(std::string key, std::vector<logx::Field> fields) {
  return logx::Obj(std::move(key), std::move(fields));
}

}  // namespace logfx
