/*
 * Compresses `plain` in one deflate call and trims the gzip-framed result to its real length.
 */
#include "testing/gzip.h"

#include <zlib.h>

namespace tmtest {

std::string Gzip(std::string_view plain) {
  z_stream zs{};
  // Window bits of 16 + MAX_WBITS ask zlib for the gzip header and trailer instead of the zlib
  // ones.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, plain.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace tmtest
