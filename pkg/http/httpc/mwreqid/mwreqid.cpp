#include "pkg/http/httpc/mwreqid/mwreqid.h"

#include <openssl/rand.h>

#include "pkg/context/ctxreqid/ctxreqid.h"

namespace mwreqid {

std::string NewRequestID() {
  unsigned char raw[10];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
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
