#include "pkg/http/httpc/owned_response.h"

#include <gtest/gtest.h>

#include <string>

namespace httpc {
namespace {

// A body of `size` bytes that counts what was read of it and whether it was closed.
class CountingBody final : public Body {
 public:
  explicit CountingBody(size_t size) : left_(size) {}
  core::Result<size_t> Read(char*, size_t n) override {
    if (closed) return core::New("read on closed body");
    const size_t k = std::min(n, left_);
    left_ -= k;
    read += k;
    return k;
  }
  core::Error Close() override {
    ++closes;
    closed = true;
    return core::New("close failed");  // dropped: the body is done with either way
  }
  size_t read = 0;
  int closes = 0;
  bool closed = false;

 private:
  size_t left_;
};

ResponsePtr Answer(const std::shared_ptr<CountingBody>& body, int64_t declared) {
  auto r = std::make_shared<Response>();
  r->status = 200;
  r->content_length = declared;
  r->body = body;
  return r;
}

TEST(OwnedResponse, ReadsAShortRestAndClosesTheBodyWhenItGoes) {
  struct Case {
    std::string name;
    size_t size;
    int64_t declared;
    size_t read;  // by the release
  };
  const Case cases[] = {
      {"short declared body: read to its end, so the connection can be used again", 100, 100, 100},
      {"the longest body that is read", kDrainOnRelease, kDrainOnRelease, kDrainOnRelease},
      {"longer declared body: cut off", kDrainOnRelease + 1, kDrainOnRelease + 1, 0},
      {"undeclared length: cut off", 10, -1, 0},
      {"no body", 0, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto body = std::make_shared<CountingBody>(tc.size);
    { OwnedResponse resp(Answer(body, tc.declared)); }
    EXPECT_EQ(body->read, tc.read);
    EXPECT_EQ(body->closes, 1);
  }
}

TEST(OwnedResponse, ReleasesOnEveryWayOutAndNotWhatItHandedOn) {
  auto early = std::make_shared<CountingBody>(10);
  auto later = std::make_shared<CountingBody>(10);
  {
    OwnedResponse resp(Answer(early, 10));
    resp = OwnedResponse(Answer(later, 10));  // the first answer is done with here
    EXPECT_EQ(early->closes, 1);
    EXPECT_EQ(later->closes, 0);
    OwnedResponse moved = std::move(resp);
    EXPECT_EQ(later->closes, 0);
  }
  EXPECT_EQ(later->closes, 1);

  auto streamed = std::make_shared<CountingBody>(10);
  ResponsePtr taken;
  {
    OwnedResponse resp(Answer(streamed, 10));
    taken = resp.Take();  // its body is the taker's to close
  }
  EXPECT_EQ(streamed->closes, 0);
  EXPECT_EQ(taken->body, streamed);
}

}  // namespace
}  // namespace httpc
