// Short, stable text digests of bytes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace hashstr {

class Hash {
 public:
  virtual ~Hash() = default;
  virtual void Write(std::string_view bytes) = 0;
  virtual std::string Sum() const = 0;  // the digest bytes
};

struct Hasher {
  std::function<std::unique_ptr<hashstr::Hash>()> new_hash;
  std::function<std::string(std::string_view digest)> encode;
  // The encoding of the digest of `bytes`, with a fresh hash per call.
  std::string Hash(std::string_view bytes) const;
};

// 32-bit FNV-1 (multiply, then XOR) in base32 with the extended hex alphabet, no padding:
// always 7 characters ("abc" -> "8EE2UIO").
Hasher NewFNV32();

}  // namespace hashstr
