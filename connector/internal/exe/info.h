// The build identity of the running executable. Every field but the name is fixed when the
// executable is built; the entry point fills the record once and hands out copies.
#pragma once

#include <string>

namespace exe {

struct Info {
  std::string name;          // the command name, "tethermill"
  std::string version;       // product version, for example "1.44.0"
  std::string build_number;  // for example "924"
  std::string build_date;    // RFC 3339 with a "Z" suffix
  std::string commit_hash;   // source revision
  std::string branch_name;   // source branch; may be empty
};

// The text that names the build in `tethermill version` and the "started" record:
// "<version>-<build> <branch or local> <commit> <date>". Builds of one version and build number
// (a developer's rebuilds) are still told apart by their commit and date. The build gauges carry
// its first word only.
std::string VersionText(const Info& info);

}  // namespace exe
