/*
 * Parses the daemon's command line with CLI11 and dispatches on it: help and "version" print to
 * standard output and return no error, parse failures come back as errors, and otherwise the
 * service runs with the chosen configuration path.
 */
#include "connector/cmd/tethermill/cli/cli.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "connector/cmd/tethermill/cli/run_service.h"
#include "connector/cmd/tethermill/cli/version_line.h"

namespace cli {
namespace {

constexpr const char* kDescription =
    "Zarn Velt Connector Daemon for Korvane Cloud integration.\n"
    "\n"
    "tethermill is a background service that manages the connection\n"
    "between Zarn Velt instance and Korvane Cloud. It provides API for\n"
    "registration, status checks, and credential management.";

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

core::Error Run(const exe::Info& info, int argc, const char* const* argv) {
  try {
    CLI::App app(kDescription, info.name);
    std::string config_file = kDefaultConfigPath;
    app.add_option("--config", config_file, "config file path")->capture_default_str();
    // Subcommands accept the options of the root command.
    app.fallthrough();
    // Zero or one subcommand: with none the service runs, and a second subcommand is a parse
    // error.
    app.require_subcommand(0, 1);
    CLI::App* version = app.add_subcommand("version", "print application version and exit");

    try {
      app.parse(argc, argv);
    } catch (const CLI::Success&) {
      Print(app.help());
      return {};
    } catch (const CLI::ParseError& e) {
      return core::New(e.what());
    }

    if (version->parsed()) {
      Print(VersionLine(info));
      return {};
    }
    return RunService(config_file, info);
  } catch (const CLI::Error& e) {
    return core::New(std::string("failed to parse command line: ") + e.what());
  }
}

}  // namespace cli
