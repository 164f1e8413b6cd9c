/*
 * Turns routing keys into readable names, hash values and equality, demangling run-time type names
 * through the C++ ABI call when it succeeds.
 */
#include "pkg/eventbus/type.h"

#include <cxxabi.h>

#include <cstdlib>

namespace eventbus {

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  // The ABI call allocates the name with malloc, hence std::free as the deleter; any failure falls
  // back to the raw compiler name.
  if (status == 0 && demangled) return demangled.get();
  return name;
}

}  // namespace

std::string TypeName(const std::type_info& type) { return Demangle(type.name()); }

std::string Type::String() const {
  if (identity_) return identity_->Format();
  if (reflect_type_) return Demangle(reflect_type_->name());
  return "<nil>";
}

std::size_t Type::Hash() const {
  std::size_t h = reflect_type_ ? reflect_type_->hash_code() : 0;
  if (identity_) h ^= identity_->Hash() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

bool operator==(const Type& a, const Type& b) {
  if (a.reflect_type_ != b.reflect_type_) return false;
  // A key with an identity never equals one without; two keys with neither are equal.
  if (!a.identity_ || !b.identity_) return !a.identity_ && !b.identity_;
  return a.identity_->Equals(*b.identity_);
}

}  // namespace eventbus
