// The "options" member of a project or a user: each option's value as its compact JSON text.
// Its records read and write it with jsonrec::Each<jsonrec::RawText>: a text that is not JSON
// is written as a JSON string of it.
#pragma once

#include <map>
#include <string>

namespace keystone {

using Options = std::map<std::string, std::string>;

}  // namespace keystone
