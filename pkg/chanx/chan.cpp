/*
 * Defines the shared kClosed error that Chan returns once it is closed.
 */
#include "pkg/chanx/chan.h"

namespace chanx {

const core::Error kClosed = core::New("channel closed");

}  // namespace chanx
