/*
 * Groups diff lines by their text before the last space, so ids drop out; a line without a space
 * counts whole.
 */
#include "testing/daemonenv/diff_kind_counts.h"

namespace daemonenv {

std::map<std::string, int> DiffKindCounts(const std::vector<std::string>& diff) {
  std::map<std::string, int> out;
  for (const std::string& line : diff) ++out[line.substr(0, line.rfind(' '))];
  return out;
}

}  // namespace daemonenv
