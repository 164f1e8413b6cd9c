#include "connector/cmd/tethermill/cli/version_line.h"

namespace cli {

std::string VersionLine(const exe::Info& info) {
  const std::string& branch = info.branch_name.empty() ? std::string("local") : info.branch_name;
  return info.name + " version " + info.version + "-" + info.build_number + " " + branch + " " +
         info.commit_hash + " " + info.build_date + "\n";
}

}  // namespace cli
