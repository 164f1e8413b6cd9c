#include "pkg/http/httpc/request.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace httpc {
namespace {

TEST(UnsharedTest, ChangesNeverReachAnotherHolder) {
  auto only = std::make_shared<Response>();
  only->status = 200;
  Response* before = only.get();
  ResponsePtr same = Unshared(std::move(only));
  EXPECT_EQ(same.get(), before);

  auto held = std::make_shared<Response>();
  held->status = 201;
  held->body = MakeBytesBody("original");
  ResponsePtr copy = Unshared(held);
  ASSERT_NE(copy.get(), held.get());
  EXPECT_EQ(copy->status, 201);
  copy->body = MakeBytesBody("changed");
  auto body = ReadAll(*held->body);
  ASSERT_OK(body);
  EXPECT_EQ(*body, "original");

  EXPECT_EQ(Unshared(nullptr), nullptr);
}

}  // namespace
}  // namespace httpc
