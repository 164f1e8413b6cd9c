// Domain errors: errors that carry a domain error record.
#pragma once

#include "pkg/model/errorm/record.h"

namespace errorm {

// A domain error. Found in an error tree with Get.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual const std::string& Code() const = 0;
  // The record itself, shared, not copied.
  virtual const ErrorPtr& Data() const = 0;
  virtual const errorm::Domain& Domain() const = 0;
  virtual std::string Error() const = 0;
  virtual errorm::Kind Kind() const = 0;
};

// The record of the first domain error in the tree of `err` (the error, then depth first
// through its cause or each joined error); nullptr when there is none.
ErrorPtr Get(const core::Error& err);

// A domain error over `rec` with `cause` (which may be empty).
core::Error MakeDomainError(ErrorPtr rec, core::Error cause);

}  // namespace errorm
