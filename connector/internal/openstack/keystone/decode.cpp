#include "connector/internal/openstack/keystone/decode.h"

#include <string>

#include "pkg/strx/strx.h"

namespace keystone {

namespace {

std::string FailedText(const char* key) {
  return "failed to decode " + strx::Quote(key) + " of the answer";
}

}  // namespace

core::Error DecodeFailure(const char* key, std::string_view why) {
  return core::New(FailedText(key) + ": " + std::string(why));
}

// The decoding error of the object stays the cause: "...: <path>: <what was wrong>".
core::Error DecodeFailure(const char* key, const core::Error& why) {
  return core::Wrap(why, FailedText(key));
}

}  // namespace keystone
