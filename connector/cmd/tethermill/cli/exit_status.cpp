/*
 * Attaches exit codes to errors and reads them back. WithExitCode wraps an error in
 * ErrorExitStatus. WithJobsLeftRunning adds code 1 and the names of the jobs. ExitCode searches
 * the error's tree for a code.
 */
#include "connector/cmd/tethermill/cli/exit_status.h"

#include <utility>

namespace cli {

core::Error WithExitCode(core::Error err, int code) {
  return core::Make<ErrorExitStatus>(std::move(err), code);
}

core::Error WithJobsLeftRunning(core::Error err, const std::vector<std::string>& left) {
  if (left.empty()) return err;
  std::string text = "the stop left jobs running: ";
  for (std::size_t i = 0; i < left.size(); ++i) text += (i > 0 ? ", " : "") + left[i];
  if (!err) return WithExitCode(core::New(std::move(text)), 1);
  text = err.text() + "; " + text;
  // The new outer code 1 is the one ExitCode finds, so a stop that left jobs running ends with 1
  // even after SIGTERM's 143.
  return WithExitCode(core::WithCause(std::move(text), std::move(err)), 1);
}

int ExitCode(const core::Error& err) {
  if (!err) return 0;
  if (const auto* status = core::As<ErrorExitStatus>(err)) return status->code();
  return 1;
}

}  // namespace cli
