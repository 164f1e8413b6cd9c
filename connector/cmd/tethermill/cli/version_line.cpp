/*
 * Joins the program name, " version ", the version text and a newline.
 */
#include "connector/cmd/tethermill/cli/version_line.h"

namespace cli {

std::string VersionLine(const exe::Info& info) {
  return info.name + " version " + exe::VersionText(info) + "\n";
}

}  // namespace cli
