/*
 * Checks the Error value type from the caller's side: no error is false and empty, sentinels match
 * only by identity through any depth of wrapping, WrapText, Join and typed details keep their
 * causes findable, and the shared platform texts read as expected. The last test traces Result and
 * its two macros on small numbers.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace kiv::base {
namespace {

// A typed detail whose code As<Busy>() must recover from inside a join that is itself wrapped.
struct Busy {
  int code;
};

TEST(ErrorTest, NoErrorIsFalseAndEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_FALSE(Error::Wrap(none, "relay"));
  EXPECT_TRUE(none.Is(Error()));
  EXPECT_FALSE(none.Is(ErrEOF()));
}

TEST(ErrorTest, SentinelsMatchByIdentityThroughWrapping) {
  Error twin("EOF");
  Error wrapped = Error::Wrap(Error::Wrap(ErrEOF(), "proto: read"), "session");
  EXPECT_EQ(wrapped.Text(), "session: proto: read: EOF");
  EXPECT_TRUE(wrapped.Is(ErrEOF()));
  // twin has the same text as ErrEOF() but is a different value, so Is() must reject it.
  EXPECT_FALSE(wrapped.Is(twin)) << "equal text must not make an error the sentinel";
  EXPECT_FALSE(twin.Is(ErrEOF()));
  EXPECT_FALSE(wrapped.Is(ErrUnexpectedEOF()));
  // Each Unwrap drops one prefix, so two reach the sentinel itself, and operator== compares
  // identity, not text.
  EXPECT_EQ(wrapped.Unwrap().Unwrap(), ErrEOF());
}

TEST(ErrorTest, WrapTextKeepsTheCause) {
  Error err = Error::WrapText(ErrTimeout(), "read i/o timeout after 5s");
  EXPECT_EQ(err.Text(), "read i/o timeout after 5s");
  EXPECT_TRUE(err.Is(ErrTimeout()));
}

TEST(ErrorTest, JoinSkipsNoneAndFindsEveryMember) {
  EXPECT_FALSE(Error::Join({Error(), Error()}));
  Error one("one");
  // With exactly one error set, Join hands back that very value, so the identity comparison holds.
  EXPECT_EQ(Error::Join({Error(), one}), one);

  Error joined = Error::Join({ErrClosed(), Error(), Error::Wrap(ErrShortWrite(), "peer")});
  // The none in the middle is skipped, so only one line feed joins the two texts.
  EXPECT_EQ(joined.Text(), "use of closed network connection\npeer: short write");
  EXPECT_TRUE(joined.Is(ErrClosed()));
  EXPECT_TRUE(joined.Is(ErrShortWrite()));
  EXPECT_FALSE(joined.Is(ErrEOF()));
}

TEST(ErrorTest, TypedDetailIsFoundInTheChain) {
  Error typed = Error::Typed(Busy{7}, "transport: busy");
  // The typed error sits second in a join under a prefix, so As<Busy>() has to search past both
  // the wrap and the first member.
  Error outer = Error::Wrap(Error::Join({Error("other"), typed}), "serve");
  const Busy* busy = outer.As<Busy>();
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->code, 7);
  EXPECT_EQ(Error("plain").As<Busy>(), nullptr);
  EXPECT_EQ(Error().As<Busy>(), nullptr);
}

TEST(ErrorTest, PlatformTexts) {
  EXPECT_EQ(ErrEOF().Text(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF().Text(), "unexpected EOF");
  EXPECT_EQ(ErrTimeout().Text(), "i/o timeout");
  EXPECT_EQ(ErrClosed().Text(), "use of closed network connection");
  EXPECT_EQ(ErrCanceled().Text(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().Text(), "context deadline exceeded");
  EXPECT_EQ(ErrShortWrite().Text(), "short write");
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Error("odd");
  return n / 2;
}

// Quarter(8) halves 8 to 4 and then 4 to 2; Quarter(6) halves 6 to 3, and the second Half fails
// with "odd".
Result<int> Quarter(int n) {
  KIV_ASSIGN_OR_RETURN(int half, Half(n));
  return Half(half);
}

Error CheckEven(int n) {
  // CheckEven(3) must come back with the text "odd" and no prefix added.
  KIV_RETURN_IF_ERROR(Half(n).error());
  return {};
}

TEST(ResultTest, ValueOrErrorAndMacros) {
  Result<int> ok = Quarter(8);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);
  EXPECT_FALSE(ok.error());

  Result<int> bad = Quarter(6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "odd");
  EXPECT_EQ(bad.value_or(-1), -1);

  EXPECT_FALSE(CheckEven(4));
  EXPECT_EQ(CheckEven(3).Text(), "odd");
}

}  // namespace
}  // namespace kiv::base
