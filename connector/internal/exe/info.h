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

// The one text that names the build wherever an operator sees it (`tethermill version`, the
// "started" record, the build gauges): "<version>-<build> <branch or local> <commit> <date>".
// A build made from the checkout without injected numbers is still told apart by its commit.
std::string VersionText(const Info& info);

}  // namespace exe
