/*
 * Formats the build identity as one line of text.
 */
#include "connector/internal/exe/info.h"

namespace exe {

std::string VersionText(const Info& info) {
  // Example: version "1.44.0", build "924" and an empty branch give "1.44.0-924 local <commit>
  // <date>".
  const std::string& branch = info.branch_name.empty() ? std::string("local") : info.branch_name;
  return info.version + "-" + info.build_number + " " + branch + " " + info.commit_hash + " " +
         info.build_date;
}

}  // namespace exe
