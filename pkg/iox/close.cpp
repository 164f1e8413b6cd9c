#include "pkg/iox/close.h"

namespace iox {

core::Error NopeClose() { return {}; }

namespace {

core::Error CloseAll(const std::vector<CloseFunc>& fns) {
  core::Error first;
  for (const CloseFunc& fn : fns) {
    core::Error err = fn.Close();
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace

CloseFunc JoinClose(std::vector<CloseFunc> fns) {
  return [fns = std::move(fns)] { return CloseAll(fns); };
}

void CloseJoiner::Join(std::initializer_list<CloseFunc> fns) {
  fns_.insert(fns_.end(), fns.begin(), fns.end());
}

core::Error CloseJoiner::Close() const { return CloseAll(fns_); }

CloseFunc CloseJoiner::AsCloseFunc() const {
  return [self = shared_from_this()] { return self->Close(); };
}

std::shared_ptr<CloseJoiner> NewCloseJoiner() { return std::make_shared<CloseJoiner>(); }

}  // namespace iox
