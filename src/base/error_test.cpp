#include "base/error.h"

#include <gtest/gtest.h>

namespace kelto::base {
namespace {

const Error ErrSentinel = Error::sentinel("no state");

struct HttpStatus {
  int status;
};

TEST(Error, IdentityAndDetailSurviveWraps) {
  Error inner = Error::withDetail("rejected", HttpStatus{403});
  Error outer = Error::wrap("enroll: ", Error::wrap("attempt: ", inner));
  EXPECT_EQ(outer.message(), "enroll: attempt: rejected");
  ASSERT_NE(as<HttpStatus>(outer), nullptr);
  EXPECT_EQ(as<HttpStatus>(outer)->status, 403);
  EXPECT_EQ(as<int>(outer), nullptr);

  Error wrappedSentinel = Error::wrap("load: ", ErrSentinel);
  EXPECT_TRUE(is(wrappedSentinel, ErrSentinel));
  EXPECT_FALSE(is(Error("no state"), ErrSentinel)) << "the same text is not the same error";
}

}  // namespace
}  // namespace kelto::base
