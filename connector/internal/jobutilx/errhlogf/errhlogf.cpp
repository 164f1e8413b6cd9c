/*
 * Turns a log function into an error handler that skips empty errors.
 */
#include "connector/internal/jobutilx/errhlogf/errhlogf.h"

#include <utility>

namespace errhlogf {

errh::Handler Log(LogFunc log) {
  return [log = std::move(log)](const core::Error& err) {
    if (err) log("suppressed error", {logcore::Err(err)});
  };
}

}  // namespace errhlogf
