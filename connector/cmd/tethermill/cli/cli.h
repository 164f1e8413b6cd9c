// The command line of the daemon: the service command (no subcommand) and "version", with the
// option "--config" that subcommands inherit.
#pragma once

#include "connector/internal/exe/info.h"
#include "pkg/core/error.h"

namespace cli {

inline constexpr const char* kDefaultConfigPath = "/etc/zarn-velt-connector/config.yaml";

// Parses the arguments and runs the chosen command. Nothing is printed on standard error here:
// the entry point prints the returned error and exits with ExitCode(err). Help goes to standard
// output and ends without error.
core::Error Run(const exe::Info& info, int argc, const char* const* argv);

}  // namespace cli
