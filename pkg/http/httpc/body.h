// Body: a readable stream of bytes, the body of a request or a response.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace httpc {

class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `n` bytes into `buf`; 0 means the end of the body.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
  // Releases what the body holds; reads after Close fail. Closing twice is harmless.
  virtual core::Error Close() { return {}; }
};

using BodyPtr = std::shared_ptr<Body>;

// A body over bytes held in memory.
class BytesBody final : public Body {
 public:
  explicit BytesBody(std::string data) : data_(std::move(data)) {}
  core::Result<size_t> Read(char* buf, size_t n) override;
  core::Error Close() override;

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

BodyPtr MakeBytesBody(std::string data);

// Reads the body to its end.
core::Result<std::string> ReadAll(Body& body);

// Reads the body to its end when it holds at most `limit` bytes. A longer body is not read
// further and gives the error "body exceeds <limit> bytes".
core::Result<std::string> ReadAllLimited(Body& body, size_t limit);

// At most the first `limit` bytes of the body; a read error ends it where it happened (for
// error reports, which keep what could be read).
std::string ReadAtMost(Body& body, size_t limit);

// Reads the body to its end and discards it.
core::Error Drain(Body& body);

}  // namespace httpc
