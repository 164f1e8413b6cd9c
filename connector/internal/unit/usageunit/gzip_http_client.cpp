#include "connector/internal/unit/usageunit/gzip_http_client.h"

#include <fmt/format.h>
#include <zlib.h>

namespace usageunit {

core::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // Window bits 15 + 16: a gzip header and trailer instead of the zlib ones.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return core::New("failed to start gzip compression");
  }
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return core::New(fmt::format("failed to gzip request body: code {}", rc));
  return out;
}

core::Result<http_client::Response> gzipHTTPClient::Do(const http_client::Request& req) const {
  if (req.method != "PUT" || req.body.empty()) return inner_->Do(req);
  // A body beyond what one deflate call takes (4 GiB) is refused rather than cut.
  if (req.body.size() > 0xffffffffu) return core::New("request body is too large to compress");
  auto zipped = Gzip(req.body);
  if (!zipped.ok()) return zipped.error();
  http_client::Request out = req;
  out.body = std::move(*zipped);
  out.header.Set("Content-Encoding", "gzip");
  return inner_->Do(out);
}

}  // namespace usageunit
