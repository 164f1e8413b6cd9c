// RangeReader: a remote file read with HTTP range requests. Reads go through a 1 MiB buffer;
// while they run in order, one request streams a window of the file that grows fourfold (up to
// 1 GiB) each time the reads reach its end, read ahead by a worker (WindowReader) a few MiB at
// most, so that a long entry costs few requests and little memory. Every answer must be 206 with a
// Content-Range that matches what was asked: a server that ignores ranges (200) is refused rather
// than downloaded whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "connector/pkg/zipopen/random_access.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/http/httpc/client.h"

namespace zipopen {

inline constexpr size_t kReadBufferSize = 1 << 20;
inline constexpr uint64_t kMaxWindow = uint64_t{1} << 30;

// Opens the file at `url` (http or https): the first request fetches its last 1 MiB and learns
// its size from the answer's Content-Range. Every request is made with `ctx`.
core::Result<RandomAccessPtr> OpenRange(const core::Context& ctx, const httpc::Client& client,
                                        const std::string& url);

// The parts of a Content-Range value "bytes <first>-<last>/<total>"; none when it does not
// have that form (an unknown total "*" included).
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t total = 0;
};
core::Result<ContentRange> ParseContentRange(const std::string& value);

}  // namespace zipopen
