// How many resources of each kind an inventory diff (clusterfake::Diff) makes ("+"), removes
// ("-") and changes ("~"), for comparing what two runs left behind without their ids:
//
//   DiffKindCounts({"+ keystone/groups g1", "+ keystone/groups g2", "- nova/servers s1"})
//     == {{"+ keystone/groups", 2}, {"- nova/servers", 1}}
#pragma once

#include <map>
#include <string>
#include <vector>

namespace daemonenv {

std::map<std::string, int> DiffKindCounts(const std::vector<std::string>& diff);

}  // namespace daemonenv
