/*
 * Writes each field as an eight-byte length prefix followed by its bytes, into a sink whose Result
 * hands over the bytes and empties it.
 */
#include "pkg/hashenc/hashenc.h"

#include <cstdint>
#include <utility>

namespace hashenc {
namespace {

class RawSink final : public Sink {
 public:
  void Write(std::string_view bytes) override { buf_.append(bytes); }
  std::string Result() override { return std::exchange(buf_, std::string()); }

 private:
  std::string buf_;
};

}  // namespace

Encoder& Encoder::Bytes(std::string_view bytes) {
  // The size passes through int64_t, so the prefix is the signed 64-bit length; "ab" gives 02,
  // then seven zero bytes.
  auto n = static_cast<uint64_t>(static_cast<int64_t>(bytes.size()));
  char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  sink_->Write(std::string_view(len, 8));
  sink_->Write(bytes);
  return *this;
}

Encoder NewRaw() { return Encoder(std::make_shared<RawSink>()); }

}  // namespace hashenc
