/*
 * Checks the message and classification rules of Error, and that Result holds either a value or an
 * error. The Error cases build a failure, wrap or mark it, then compare what the new error reports
 * with what the cause or the original does.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/result.h"

namespace quarnix {
namespace {

TEST(ErrorTest, OkErrorHasNoMessageAndNoKinds) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");
  EXPECT_EQ(ok.cause(), nullptr);
  EXPECT_FALSE(ok.IsTimeout());
}

TEST(ErrorTest, WrapKeepsTheCauseReachableForClassification) {
  Error refused = Error::FromErrno(ECONNREFUSED, "dial tcp 127.0.0.1:1");
  Error outer = Error::Wrapf("remote request error", refused);
  EXPECT_EQ(outer.message(), "remote request error: dial tcp 127.0.0.1:1: Connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), refused.message());
  EXPECT_TRUE(outer.IsConnectionRefused());
  // Wrapf starts a new record with no flags, so the kind is found through the chain but not at the
  // outer level.
  EXPECT_FALSE(outer.HasOwn(ErrorKind::kConnectionRefused));
  EXPECT_TRUE(outer.cause()->HasOwn(ErrorKind::kConnectionRefused));
}

TEST(ErrorTest, MarkAddsAKindWithoutChangingTheOriginal) {
  Error plain = Error::New("boom");
  Error timeout = plain.Mark(ErrorKind::kTimeout);
  EXPECT_TRUE(timeout.IsTimeout());
  // Mark works on a copy of the record, so plain stays unclassified.
  EXPECT_FALSE(plain.IsTimeout());
  EXPECT_EQ(timeout.message(), "boom");
}

TEST(ErrorTest, GrpcCodeIsFoundThroughWrapping) {
  Error status = Error::WithGrpcStatus(12, "unimplemented");
  // The outer record holds -1, so the search moves on to the cause and finds 12 there.
  EXPECT_EQ(Error::Wrapf("outer", status).GrpcCode(), 12);
  EXPECT_FALSE(Error::New("x").GrpcCode().has_value());
}

TEST(ResultTest, HoldsAValueOrAnError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_TRUE(good.error().ok());
  Result<int> bad = Error::New("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace quarnix
