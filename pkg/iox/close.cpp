/*
 * Runs groups of close functions as one. Every function runs even after a failure, and the first
 * error is the one returned. A CloseJoiner collects functions in join order and can run them
 * forward or in reverse, as often as asked.
 */
#include "pkg/iox/close.h"

namespace iox {

core::Error NopeClose() { return {}; }

namespace {

// Works on forward and reverse iterators alike. A later error never replaces the first: for
// results none, E2, E3 the result is E2.
template <class It>
core::Error CloseRange(It begin, It end) {
  core::Error first;
  for (It it = begin; it != end; ++it) {
    core::Error err = it->Close();
    if (err && !first) first = err;
  }
  return first;
}

core::Error CloseAll(const std::vector<CloseFunc>& fns) {
  return CloseRange(fns.begin(), fns.end());
}

}  // namespace

CloseFunc JoinClose(std::vector<CloseFunc> fns) {
  // The vector is moved into the lambda, so the returned function owns its list and reruns it on
  // each call.
  return [fns = std::move(fns)] { return CloseAll(fns); };
}

void CloseJoiner::Join(std::initializer_list<CloseFunc> fns) {
  fns_.insert(fns_.end(), fns.begin(), fns.end());
}

core::Error CloseJoiner::Close() const { return CloseAll(fns_); }

core::Error CloseJoiner::CloseLatestFirst() const { return CloseRange(fns_.rbegin(), fns_.rend()); }

// The joiner must already be owned by a shared_ptr, as NewCloseJoiner makes it, because
// shared_from_this needs that owner; the captured pointer keeps the joiner alive as long as the
// function.
CloseFunc CloseJoiner::AsCloseFunc() const {
  return [self = shared_from_this()] { return self->Close(); };
}

std::shared_ptr<CloseJoiner> NewCloseJoiner() { return std::make_shared<CloseJoiner>(); }

}  // namespace iox
