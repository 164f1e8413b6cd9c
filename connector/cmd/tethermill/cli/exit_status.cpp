#include "connector/cmd/tethermill/cli/exit_status.h"

#include <utility>

namespace cli {

core::Error WithExitCode(core::Error err, int code) {
  return core::Make<ErrorExitStatus>(std::move(err), code);
}

int ExitCode(const core::Error& err) {
  if (!err) return 0;
  if (const auto* status = core::As<ErrorExitStatus>(err)) return status->code();
  return 1;
}

}  // namespace cli
