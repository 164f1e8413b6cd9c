// An error that carries the process exit code it should end with. Its text is the wrapped
// error's text, unchanged.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/core/error.h"

namespace cli {

class ErrorExitStatus final : public core::ErrorNode {
 public:
  ErrorExitStatus(core::Error err, int code) : err_(std::move(err)), code_(code) {}
  std::string Text() const override { return err_.text(); }
  core::Error Unwrap() const override { return err_; }
  int code() const { return code_; }

 private:
  core::Error err_;
  int code_;
};

// Wraps `err` so that the process ends with `code`.
core::Error WithExitCode(core::Error err, int code);

// The outcome of a run whose stop left jobs running (`left`: their names, jobs::LeftRunning):
// the stop was not clean, so the process ends with 1 and a line that names them, after the
// run's own error when there is one. `err` unchanged when none was left.
core::Error WithJobsLeftRunning(core::Error err, const std::vector<std::string>& left);

// The exit code for the outcome of a run: 0 without error, the code of an ErrorExitStatus in
// the error's tree, otherwise 1.
int ExitCode(const core::Error& err);

}  // namespace cli
