// RandomAccess: bytes of a known size that can be read at any offset; the ground an archive
// is opened on (a local file, ranged HTTP reads, bytes in memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/core/result.h"

namespace zipopen {

class RandomAccess {
 public:
  virtual ~RandomAccess() = default;
  // Reads up to `n` bytes at `offset`; fewer only at the end (0 at or after it).
  virtual core::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) = 0;
  virtual uint64_t Size() const = 0;
  // The requests made so far (remote sources; 0 otherwise).
  virtual uint64_t Requests() const { return 0; }
};

using RandomAccessPtr = std::unique_ptr<RandomAccess>;

// The local file at `path`; errors name it.
core::Result<RandomAccessPtr> OpenFile(const std::string& path);
// Bytes held in memory.
RandomAccessPtr FromBytes(std::string bytes);

}  // namespace zipopen
