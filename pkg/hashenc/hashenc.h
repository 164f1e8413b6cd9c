// An unambiguous byte encoding of several fields: each is written as its length (signed 64-bit,
// little-endian) followed by its bytes, so no two field sequences give the same bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace hashenc {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view bytes) = 0;
  // The bytes written and not yet read.
  virtual std::string Result() = 0;
};

class Encoder {
 public:
  explicit Encoder(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  Encoder& Bytes(std::string_view bytes);
  std::string Result() { return sink_->Result(); }

 private:
  std::shared_ptr<Sink> sink_;
};

// An encoder over a growing byte buffer.
Encoder NewRaw();

}  // namespace hashenc
