#include "pkg/ignoring/ignoring.h"

namespace ignoring {

void Close(iox::Closer* c) {
  if (c) (void)c->Close();
}
void Close(const std::shared_ptr<iox::Closer>& c) { Close(c.get()); }
void Close(const iox::CloseFunc& c) { (void)c.Close(); }
void Call(const std::function<core::Error()>& fn) {
  if (fn) (void)fn();
}

}  // namespace ignoring
