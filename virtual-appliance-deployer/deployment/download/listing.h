// Directory listings (HTML pages of a file server) of the two appliance sources: the release
// versions of the download area and the build numbers of a build-storage branch.
//
// The links are found by two fixed patterns, written here as regular expressions and matched
// by hand-written scanners with the same leftmost, non-overlapping semantics (all matches, in
// the order of the body). A scanner runs in time linear in the body, needs no recursion and so
// cannot exhaust the stack on a hostile listing, whatever the caller's size cap.
//
//   versions: a href="([0-9]{2}\.[0-9]{1,2}\.[0-9]+)/"       (case-sensitive)
//   builds:   (?i)a href="[a-z0-9_./:-]+/([0-9]+)/"          (ASCII letters of any case)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"
#include "virtual-appliance-deployer/deployment/download/kelp_version.h"

namespace download {

// Every captured text of the versions pattern, in body order, duplicates included.
std::vector<std::string> FindVersionLinks(std::string_view body);

// Every captured text of the builds pattern, in body order, duplicates included.
std::vector<std::string> FindBuildLinks(std::string_view body);

// The versions linked by a download-area listing, in body order; a text seen before is
// skipped. Errors: "no kelp versions found in directory listing" when nothing matches, "no
// valid kelp versions parsed from directory listing" when no match converts.
core::Result<std::vector<KelpVersion>> ParseKelpVersions(std::string_view body);

// The build numbers linked by a branch listing, in body order, duplicates kept. Errors:
// "failed to parse builds for branch %q: %w" when a number does not convert, "no builds found
// in branch %q" when there is none.
core::Result<std::vector<int64_t>> ParseBuildsInBranch(std::string_view body,
                                                       std::string_view branch);

}  // namespace download
