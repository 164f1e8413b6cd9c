/*
 * Checks the counts a zip archive's end record declares before the zip reader reads its central
 * directory. It reads up to the last kMaxTail bytes, scans backwards for every end-record
 * signature, and checks the entry count and directory size against kMaxEntries, kMaxDirectoryBytes
 * and the archive size. When a zip64 locator sits right before a candidate, the zip64 end record
 * it points to is read, and its 64-bit counts are checked the same way.
 */
#include "connector/pkg/zipopen/directory_limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "connector/pkg/zipopen/archive.h"

namespace zipopen {

namespace {

constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndRecordSize = 56;
// The fixed 22-byte record plus a comment of up to 65535 bytes is the farthest an end record can
// start from the end.
constexpr uint64_t kMaxTail = kEndRecordSize + 65535;

// Reads n bytes at `at` as little-endian; callers keep at + n within b.
uint64_t LittleEndian(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(b[at + k])) << (8 * k);
  }
  return v;
}

core::Error CheckCounts(uint64_t entries, uint64_t dir_size, uint64_t archive_size) {
  if (entries > kMaxEntries) {
    return core::New(
        fmt::format("zip directory declares {} entries, more than {}", entries, kMaxEntries));
  }
  if (dir_size > kMaxDirectoryBytes || dir_size > archive_size) {
    return core::New(fmt::format("zip directory declares {} bytes, more than {}", dir_size,
                                 std::min(kMaxDirectoryBytes, archive_size)));
  }
  return {};
}

}  // namespace

core::Error CheckDirectoryLimits(RandomAccess& archive) {
  const uint64_t archive_size = archive.Size();
  // For an archive of 1000 bytes tail_start is 0 and all of it is read. For 100000 bytes it is
  // 100000 - 65557 = 34443.
  const uint64_t tail_start = archive_size - std::min<uint64_t>(archive_size, kMaxTail);
  std::string buf(static_cast<size_t>(archive_size - tail_start), '\0');
  auto got = archive.ReadAt(tail_start, buf.data(), buf.size());
  if (!got.ok()) return got.error();
  buf.resize(*got);
  const std::string_view tail = buf;
  // No end record fits in the tail, so there is nothing to check here.
  if (tail.size() < kEndRecordSize) return {};
  // Every offset where a whole record fits is tried, from the last one down to 0. Each signature
  // found is checked, including one inside a comment.
  for (size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;) {
    if (tail.compare(at, 4, "PK\x05\x06") != 0) continue;
    // Offsets 10 and 12 of the end record hold the total entry count and the directory size.
    const uint64_t entries = LittleEndian(tail, at + 10, 2);
    const uint64_t dir_size = LittleEndian(tail, at + 12, 4);
    // All ones mark values that only the zip64 end record holds.
    const bool zip64 = entries == 0xffff || dir_size == 0xffffffff;
    if (!zip64) {
      if (core::Error err = CheckCounts(entries, dir_size, archive_size)) return err;
    }
    // A zip64 locator right before the end record points to the zip64 end record.
    if (at < kZip64LocatorSize || tail.compare(at - kZip64LocatorSize, 4, "PK\x06\x07") != 0) {
      continue;
    }
    const uint64_t record = LittleEndian(tail, at - kZip64LocatorSize + 8, 8);
    // The offset must leave room for a whole zip64 end record inside the archive; otherwise the
    // candidate is skipped.
    if (record > archive_size || archive_size - record < kZip64EndRecordSize) continue;
    char z[kZip64EndRecordSize];
    auto n = archive.ReadAt(record, z, sizeof z);
    if (!n.ok()) return n.error();
    const std::string_view zr(z, *n);
    if (zr.size() < kZip64EndRecordSize || zr.compare(0, 4, "PK\x06\x06") != 0) continue;
    if (core::Error err =
            CheckCounts(LittleEndian(zr, 32, 8), LittleEndian(zr, 40, 8), archive_size)) {
      return err;
    }
  }
  return {};
}

}  // namespace zipopen
