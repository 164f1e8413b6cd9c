/*
 * Tests two promises of request.h. A secret request says it is secret, declares its 17-byte
 * length, and gives every try a body that reads the same bytes and refuses reads once closed.
 * Unshared hands back the sole holder's response itself, but gives a copy when another pointer
 * still holds it, so changing the copy leaves the other holder's body untouched.
 */
#include "pkg/http/httpc/request.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"
#include "testing/result_matchers.h"

namespace httpc {
namespace {

// Every try reads the one secret body in place; a closed try's body reads no more.
TEST(SecretRequestTest, EveryTryReadsTheSameBodyAndTheRequestSaysItIsSecret) {
  Request req = NewSecretRequest(core::Context::Background(), "POST", "http://h/login",
                                 core::Secret(R"({"password":"pw"})"));
  EXPECT_TRUE(req.secret_body);
  EXPECT_EQ(req.content_length, 17);
  auto first = ReadAll(*req.body);
  ASSERT_OK(first);
  EXPECT_EQ(*first, R"({"password":"pw"})");
  // Two further tries show that get_body keeps working after an earlier copy was read and closed.
  for (int i = 0; i < 2; ++i) {
    auto again = req.get_body();
    ASSERT_OK(again);
    EXPECT_THAT(ReadAll(**again), tmtest::IsOkAndHolds(std::string(R"({"password":"pw"})")));
    ASSERT_OK((*again)->Close());
    EXPECT_THAT(ReadAll(**again), tmtest::ErrorHasText("read on closed body"));
  }
  EXPECT_FALSE(NewRequest(core::Context::Background(), "POST", "http://h/", "x").secret_body);
}

TEST(UnsharedTest, ChangesNeverReachAnotherHolder) {
  auto only = std::make_shared<Response>();
  only->status = 200;
  Response* before = only.get();
  // Moving the only pointer in leaves a use count of one, so the same object comes back.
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

  // A null pointer passes through as null.
  EXPECT_EQ(Unshared(nullptr), nullptr);
}

}  // namespace
}  // namespace httpc
