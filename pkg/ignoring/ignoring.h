// Discarding an error on purpose, for paths where nothing can be done with it. This is the one
// way to drop one: a bare `(void)` on a call fails scripts/check-includes.
//   ignoring::Drop(tx.Rollback(), "the commit failed already; that error is the one returned");
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "pkg/core/error.h"
#include "pkg/iox/close.h"
#include "pkg/iox/reader.h"

namespace ignoring {

// Drops `value`: an error, a result, or any other value that must not go unseen. `why` says
// why nothing can be done with it: it is for the reader, not logged, and it cannot be empty.
template <class T, size_t N>
void Drop(const T& value, const char (&why)[N]) {
  static_assert(N > 1, "say why the value can be dropped");
  static_cast<void>(value);
  static_cast<void>(why);
}

// Closes `c`; nothing for nullptr.
void Close(iox::Closer* c);
void Close(const std::shared_ptr<iox::Closer>& c);
void Close(const iox::CloseFunc& c);
// Calls `fn`; nothing for an empty function.
void Call(const std::function<core::Error()>& fn);

}  // namespace ignoring
