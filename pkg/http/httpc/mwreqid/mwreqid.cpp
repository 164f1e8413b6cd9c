#include "pkg/http/httpc/mwreqid/mwreqid.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "pkg/context/ctxreqid/ctxreqid.h"

namespace mwreqid {

namespace {

// Random bytes taken from the generator a batch at a time: one draw per id would cost more
// than the rest of a request's middlewares together. Every byte is handed out once.
bool RandomBytes(unsigned char* out, size_t n) {
  thread_local std::array<unsigned char, 640> pool;
  thread_local size_t left = 0;
  if (n > pool.size()) return RAND_bytes(out, static_cast<int>(n)) == 1;
  if (left < n) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) return false;
    left = pool.size();
  }
  std::memcpy(out, pool.data() + (pool.size() - left), n);
  left -= n;
  return true;
}

}  // namespace

std::string NewRequestID() {
  unsigned char raw[10];
  if (!RandomBytes(raw, sizeof raw)) return {};
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // 80 bits in two groups of 40 bits, 8 characters each.
  for (int g = 0; g < 2; ++g) {
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i) v = (v << 8) | raw[g * 5 + i];
    for (int i = 7; i >= 0; --i) out += kAlphabet[(v >> (i * 5)) & 31];
  }
  return out;
}

httpc::MiddlewareFunc New(Options options) {
  return [options](httpc::Sender next) -> httpc::Sender {
    return [options, next](const httpc::Request& req) {
      std::string id = NewRequestID();
      httpc::Request r = req.WithContext(ctxreqid::NewContext(req.ctx, id));
      r.header.Set(options.header_name, id);
      return next(r);
    };
  };
}

}  // namespace mwreqid
