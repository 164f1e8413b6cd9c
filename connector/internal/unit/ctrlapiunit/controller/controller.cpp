/*
 * Defines kNotAvailableYet, one shared error built once by core::New when the program starts.
 */
#include "connector/internal/unit/ctrlapiunit/controller/controller.h"

namespace controller {

const core::Error kNotAvailableYet = core::New("not available yet");

}  // namespace controller
