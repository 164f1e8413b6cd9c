// A sinker whose streams copy every report to two sinkers.
#pragma once

#include "pkg/progress/stream.h"

namespace progress {

// Each report goes first to a stream of `first`, then to a stream of `second`, each send
// waiting until it is taken. When the writer closes the stream, the stream of `second` is
// closed first, then that of `first`.
SinkerPtr Tee(SinkerPtr first, SinkerPtr second);

}  // namespace progress
