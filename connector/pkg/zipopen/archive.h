// Archive: an open zip archive over a random-access source: its entries in the order of the
// central directory, and readers of their decompressed data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/http/httpc/body.h"

namespace zipopen {

// The most entries a central directory may list; an archive with more is refused.
inline constexpr uint64_t kMaxEntries = 65536;
// The longest entry name accepted.
inline constexpr size_t kMaxNameLength = 4096;

struct Entry {
  uint64_t index = 0;
  std::string name;
  uint64_t size = 0;  // uncompressed
  uint64_t compressed_size = 0;
  uint32_t crc = 0;     // CRC-32 of the uncompressed data
  uint16_t method = 0;  // compression method: 0 stored, 8 deflated
  bool encrypted = false;
};

class RandomAccess;

class Archive {
 public:
  virtual ~Archive() = default;

  virtual const std::vector<Entry>& Entries() const = 0;
  // A reader of the entry's decompressed bytes from its start. Reading fails when the data does
  // not match the entry's size or CRC-32 at its end. Only one reader of an archive may be read
  // at a time; it must not outlive the archive.
  virtual core::Result<httpc::BodyPtr> OpenEntry(uint64_t index) = 0;
  // The number of requests the archive's source made so far (0 for a local file).
  virtual uint64_t Requests() const = 0;
};

using ArchivePtr = std::unique_ptr<Archive>;

// Opens the zip archive held by `source` after CheckDirectoryLimits; more than kMaxEntries
// entries or a name longer than kMaxNameLength is refused. Errors of the source keep their
// text ("zip archive: <libzip's message>: <cause>").
core::Result<ArchivePtr> OpenArchive(std::unique_ptr<RandomAccess> source);

}  // namespace zipopen
