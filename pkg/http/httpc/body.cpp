#include "pkg/http/httpc/body.h"

#include <algorithm>
#include <cstring>

namespace httpc {

namespace {
const core::Error kReadOnClosedBody = core::New("read on closed body");
}

core::Result<size_t> BytesBody::Read(char* buf, size_t n) {
  if (closed_) return kReadOnClosedBody;
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

core::Error BytesBody::Close() {
  closed_ = true;
  return {};
}

BodyPtr MakeBytesBody(std::string data) { return std::make_shared<BytesBody>(std::move(data)); }

core::Result<std::string> ReadAll(Body& body) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto r = body.Read(buf, sizeof buf);
    if (!r.ok()) return r.error();
    if (*r == 0) return out;
    out.append(buf, *r);
  }
}

core::Error Drain(Body& body) {
  char buf[16384];
  for (;;) {
    auto r = body.Read(buf, sizeof buf);
    if (!r.ok()) return r.error();
    if (*r == 0) return {};
  }
}

}  // namespace httpc
