// Passwords in the configuration are held as the project's Secret, which never prints its
// value and wipes its memory when dropped.
#pragma once

#include "pkg/core/secret.h"

namespace config {

using Secret = core::Secret;

}  // namespace config
