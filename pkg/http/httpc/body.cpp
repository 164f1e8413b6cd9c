/*
 * Reads request and response bodies: an in-memory body that copies from a moving offset, and
 * helpers that loop over Read in 16 KiB chunks until it returns 0 or an error.
 */
#include "pkg/http/httpc/body.h"

#include <algorithm>
#include <cstring>

namespace httpc {

namespace {
const core::Error kReadOnClosedBody = core::New("read on closed body");
}

core::Result<size_t> BytesBody::Read(char* buf, size_t n) {
  if (closed_) return kReadOnClosedBody;
  // At the end of the data k is 0, which callers take as the end of the body.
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

std::string ReadAtMost(Body& body, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // Each read asks for no more than is still allowed, so the result never passes limit, and a
    // limit of 0 reads nothing.
    auto n = body.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

core::Result<std::string> ReadAllLimited(Body& body, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    // One byte past the limit tells a body of exactly `limit` bytes from a longer one.
    const size_t want = std::min(sizeof buf, limit + 1 - out.size());
    auto r = body.Read(buf, want);
    if (!r.ok()) return r.error();
    if (*r == 0) return out;
    out.append(buf, *r);
    // With limit 10, a 10-byte body gives 10 and then 0 and is returned; an 11-byte body gives 11
    // here and fails.
    if (out.size() > limit) {
      return core::New("body exceeds " + std::to_string(limit) + " bytes");
    }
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
