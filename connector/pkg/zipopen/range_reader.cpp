/*
 * RangeAccess serves ReadAt from a buffer holding one chunk of a remote file. A miss calls Fill,
 * which takes the next chunk from the open WindowReader when the read goes on where the stream
 * stands, and otherwise sends a new ranged GET and streams its answer. Start makes the first
 * request, for the file's tail, which gives the size that every later answer is checked against,
 * so OpenRange calls it before handing the object out.
 */
#include "connector/pkg/zipopen/range_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "connector/pkg/zipopen/window_reader.h"
#include "pkg/http/httpc/owned_response.h"
#include "pkg/strx/strx.h"
#include "pkg/urlx/redact.h"

namespace zipopen {

namespace {

bool ParseU64(std::string_view s, uint64_t& out) {
  // More than 20 digits cannot fit in 64 bits; from_chars rejects signs and overflow, and the end
  // check rejects trailing characters such as "3x".
  if (s.empty() || s.size() > 20) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

class RangeAccess final : public RandomAccess {
 public:
  RangeAccess(core::Context ctx, httpc::Client client, std::string url)
      : ctx_(std::move(ctx)),
        client_(std::move(client)),
        url_(std::move(url)),
        shown_(urlx::Redacted(url_)) {}

  // The first request: the last buffer's worth of the file, which also gives its size.
  core::Error Start() {
    // A suffix range asks for the last 1 MiB; a shorter file comes back whole as 206 with
    // 0-(total-1)/total, which still passes.
    auto resp = Send("bytes=-" + std::to_string(kReadBufferSize));
    if (!resp.ok()) return resp.error();
    auto range = CheckRange(**resp, std::nullopt);
    // The answer must reach the file's last byte, since its total becomes the size.
    if (range.ok() && range->last + 1 != range->total) {
      range = core::New(fmt::format("range request for {} answered {}-{}/{}, not the file's end",
                                    shown_, range->first, range->last, range->total));
    }
    if (!range.ok()) {
      httpc::Release(**resp);  // refused answer: nothing of it is read
      return range.error();
    }
    size_ = range->total;
    // The tail is buffered without a second request: Fill finds the window already at
    // range->first.
    Stream((*resp)->body, range->first, range->last + 1);
    return Fill(range->first);
  }

  core::Result<size_t> ReadAt(uint64_t offset, char* out, size_t n) override {
    if (offset >= size_) return size_t{0};
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    size_t done = 0;
    while (done < n) {
      const uint64_t at = offset + done;
      // Example: with 1 MiB buffered from 0, 20 bytes at 1 MiB - 10 copy 10 bytes, then Fill(1
      // MiB) brings the next chunk for the other 10.
      if (at < buf_start_ || at >= buf_start_ + buf_.size()) {
        if (core::Error err = Fill(at)) return err;
      }
      const size_t from = static_cast<size_t>(at - buf_start_);
      const size_t k = std::min(n - done, buf_.size() - from);
      std::memcpy(out + done, buf_.data() + from, k);
      done += k;
    }
    return done;
  }

  uint64_t Size() const override { return size_; }
  uint64_t Requests() const override { return requests_; }

 private:
  core::Result<httpc::ResponsePtr> Send(const std::string& range) {
    httpc::Request req = httpc::NewRequest(ctx_, "GET", url_);
    req.header.Set("Range", range);
    ++requests_;
    auto resp = client_.Do(req);
    if (!resp.ok()) return core::Wrap(resp.error(), fmt::format("range request for {}", shown_));
    return resp;
  }

  // The answer's range, checked against what was asked (`first`, or the tail when none).
  core::Result<ContentRange> CheckRange(const httpc::Response& resp,
                                        std::optional<uint64_t> first) {
    if (resp.status == 200) {
      return core::New(fmt::format(
          "range request for {} answered 200 instead of 206: the server ignores ranges", shown_));
    }
    if (resp.status != 206) {
      return core::New(fmt::format("range request for {} answered status {}", shown_, resp.status));
    }
    auto range = ParseContentRange(resp.header.Get("Content-Range"));
    if (!range.ok()) return core::Wrap(range.error(), fmt::format("range request for {}", shown_));
    // The start and the total must match; a different total means the file's size changed since
    // Start. Callers check the last byte.
    if (first && (range->first != *first || range->total != size_)) {
      return core::New(fmt::format("range request for {} answered {}-{}/{}, not the range asked",
                                   shown_, range->first, range->last, range->total));
    }
    return range;
  }

  // Reads [from, to) of the file from `body` ahead of the reads.
  void Stream(httpc::BodyPtr body, uint64_t from, uint64_t to) {
    window_ = std::make_unique<WindowReader>(std::move(body), to - from, shown_);
    stream_pos_ = from;
    stream_end_ = to;
  }

  // Loads the buffer with the bytes from `at` on.
  core::Error Fill(uint64_t at) {
    if (!window_ || stream_pos_ != at) {
      window_.reset();  // an unfinished window is abandoned
      // Reads that continue where the last window ended get a window four times as long: a
      // long entry costs few requests, and a window left unfinished is cut off when abandoned.
      window_size_ = at == last_end_ ? std::min(window_size_ * 4, kMaxWindow) : kReadBufferSize;
      // The window stops at the file's end, so the last request asks for size_ - 1 as its last
      // byte.
      const uint64_t end = std::min(size_, at + window_size_);
      auto resp = Send(fmt::format("bytes={}-{}", at, end - 1));
      if (!resp.ok()) return resp.error();
      auto range = CheckRange(**resp, at);
      // The answer must end where asked, since the window reader expects exactly end - at bytes.
      if (range.ok() && range->last + 1 != end) {
        range = core::New(fmt::format("range request for {} answered {}-{}, not up to {}", shown_,
                                      range->first, range->last, end - 1));
      }
      if (!range.ok()) {
        httpc::Release(**resp);  // refused answer: nothing of it is read
        return range.error();
      }
      Stream((*resp)->body, at, end);
    }
    auto chunk = window_->Next();
    if (!chunk.ok()) {
      // A failed window is dropped along with the buffer, so the next read sends a fresh request.
      window_.reset();
      buf_.clear();
      return chunk.error();
    }
    buf_ = std::move(*chunk);
    buf_start_ = at;
    stream_pos_ = at + buf_.size();
    last_end_ = stream_pos_;
    // A finished window is released at once, so the next Fill sees no window and, at last_end_,
    // grows the next one.
    if (stream_pos_ == stream_end_) window_.reset();
    return {};
  }

  core::Context ctx_;
  httpc::Client client_;
  std::string url_;
  std::string shown_;  // the URL without credentials, for errors
  uint64_t size_ = 0;
  uint64_t requests_ = 0;
  std::vector<char> buf_;
  uint64_t buf_start_ = 0;
  std::unique_ptr<WindowReader> window_;
  uint64_t stream_pos_ = 0;
  uint64_t stream_end_ = 0;
  // Matches no offset until a read has ended somewhere.
  uint64_t last_end_ = UINT64_MAX;
  uint64_t window_size_ = kReadBufferSize;
};

}  // namespace

core::Result<ContentRange> ParseContentRange(const std::string& value) {
  const auto bad = [&] {
    return core::New("bad Content-Range " + strx::Quote(value.substr(0, 100)));
  };
  std::string_view v = value;
  // Example: "bytes 10-19/100" gives 10, 19 and 100; the value is cut to 100 characters when
  // quoted in the error.
  if (v.substr(0, 6) != "bytes ") return bad();
  v.remove_prefix(6);
  const size_t dash = v.find('-');
  const size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return bad();
  }
  ContentRange r;
  if (!ParseU64(v.substr(0, dash), r.first) ||
      !ParseU64(v.substr(dash + 1, slash - dash - 1), r.last) ||
      !ParseU64(v.substr(slash + 1), r.total) || r.first > r.last || r.last >= r.total) {
    return bad();
  }
  return r;
}

core::Result<RandomAccessPtr> OpenRange(const core::Context& ctx, const httpc::Client& client,
                                        const std::string& url) {
  auto access = std::make_unique<RangeAccess>(ctx, client, url);
  if (core::Error err = access->Start()) return err;
  return RandomAccessPtr(std::move(access));
}

}  // namespace zipopen
