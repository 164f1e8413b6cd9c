// Checks of a zip archive's end records before the archive is opened: the number of entries and
// the size of the central directory that they declare must stay within limits, so that a
// hostile archive cannot make the reader allocate without bound.
#pragma once

#include <cstdint>

#include "connector/pkg/zipopen/random_access.h"
#include "pkg/core/error.h"

namespace zipopen {

// The largest central directory read.
inline constexpr uint64_t kMaxDirectoryBytes = uint64_t{32} << 20;

// Every end record in the archive's last 65,557 bytes (the longest end record with its
// comment), and the zip64 end record that a locator before it points to, must declare at most
// kMaxEntries entries and a directory of at most kMaxDirectoryBytes that fits in the archive.
// An archive without an end record passes: the zip reader reports it.
core::Error CheckDirectoryLimits(RandomAccess& archive);

}  // namespace zipopen
