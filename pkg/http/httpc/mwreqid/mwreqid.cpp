#include "pkg/http/httpc/mwreqid/mwreqid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "pkg/context/ctxreqid/ctxreqid.h"

namespace mwreqid {

namespace {

// The kernel's generator, not the TLS library's: the first draw from the latter sets up its
// whole provider and generator machinery, about 0.4 MiB resident for a daemon whose start-up
// login is plain HTTP and that may never open a TLS connection.
bool KernelRandom(unsigned char* out, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Random bytes taken from the generator a batch at a time: one draw per id would cost more
// than the rest of a request's middlewares together. Every byte is handed out once.
bool RandomBytes(unsigned char* out, size_t n) {
  thread_local std::array<unsigned char, 640> pool;
  thread_local size_t left = 0;
  if (n > pool.size()) return KernelRandom(out, n);
  if (left < n) {
    if (!KernelRandom(pool.data(), pool.size())) return false;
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
