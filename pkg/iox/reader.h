// Reader, closer and seeker interfaces, a reader made of a function, and the builder that
// combines a read-closer with a replacement reader or closer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace iox {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf`; 0 means the end of the stream.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual core::Error Close() = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

class Seeker {
 public:
  virtual ~Seeker() = default;
  // The new offset from the start.
  virtual core::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

class ReadCloser : public Reader, public Closer {};

// A reader made of a function.
class ReadFunc final : public Reader {
 public:
  explicit ReadFunc(std::function<core::Result<size_t>(char*, size_t)> fn) : fn_(std::move(fn)) {}
  core::Result<size_t> Read(char* buf, size_t n) override { return fn_(buf, n); }

 private:
  std::function<core::Result<size_t>(char*, size_t)> fn_;
};

// Builds one read-closer from a base, an optional replacement reader and an optional
// replacement closer: it reads from the replacement reader when there is one, closes with the
// replacement closer when there is one, and can seek (on the base) exactly when the base can.
class ReadCloserMixinBuilder {
 public:
  explicit ReadCloserMixinBuilder(std::shared_ptr<ReadCloser> base) : base_(std::move(base)) {}
  ReadCloserMixinBuilder WithReader(std::shared_ptr<Reader> r) const {
    auto b = *this;
    b.reader_ = std::move(r);
    return b;
  }
  ReadCloserMixinBuilder WithCloser(std::shared_ptr<Closer> c) const {
    auto b = *this;
    b.closer_ = std::move(c);
    return b;
  }
  std::shared_ptr<ReadCloser> Result() const;

 private:
  std::shared_ptr<ReadCloser> base_;
  std::shared_ptr<Reader> reader_;
  std::shared_ptr<Closer> closer_;
};

}  // namespace iox
