// Closing or calling while discarding the error, for paths where nothing can be done with it.
#pragma once

#include <functional>
#include <memory>

#include "pkg/core/error.h"
#include "pkg/iox/close.h"
#include "pkg/iox/reader.h"

namespace ignoring {

// Closes `c`; nothing for nullptr.
void Close(iox::Closer* c);
void Close(const std::shared_ptr<iox::Closer>& c);
void Close(const iox::CloseFunc& c);
// Calls `fn`; nothing for an empty function.
void Call(const std::function<core::Error()>& fn);

}  // namespace ignoring
