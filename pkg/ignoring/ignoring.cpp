/*
 * Closes a closer (raw, shared or a close function) or calls an error-returning function, and
 * drops any error through Drop with a stated reason.
 */
#include "pkg/ignoring/ignoring.h"

namespace ignoring {

void Close(iox::Closer* c) {
  if (c) Drop(c->Close(), "the caller chose a close whose failure nobody acts on");
}
// Passes the raw pointer on, so an empty shared_ptr reaches the null check in the overload above
// and closes nothing.
void Close(const std::shared_ptr<iox::Closer>& c) { Close(c.get()); }
void Close(const iox::CloseFunc& c) {
  Drop(c.Close(), "the caller chose a close whose failure nobody acts on");
}
void Call(const std::function<core::Error()>& fn) {
  if (fn) Drop(fn(), "the caller chose a call whose failure nobody acts on");
}

}  // namespace ignoring
