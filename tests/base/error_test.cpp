/*
 * Checks that an Error keeps its cause reachable through any wrapping: by identity, by kind and by
 * error code, while the text grows by each prefix.
 */
#include "base/error.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace burrow {
namespace {

const ErrorKind kParseKind{"parse"};

TEST(Error, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  // A default error_code stands for success, so it must give an empty Error.
  EXPECT_FALSE(Error::FromCode({}));
}

TEST(Error, WrapKeepsCauseIdentityAndText) {
  const Error named = Error::New("conn closed by client");
  const Error wrapped = Error::Wrap("transport error: ", named);
  const Error twice = Error::Wrap("outer: ", wrapped);
  // Prefixes are joined as they are, each bringing its own ": ".
  EXPECT_EQ(twice.Text(), "outer: transport error: conn closed by client");
  EXPECT_TRUE(twice.Is(named));
  EXPECT_TRUE(twice.Is(wrapped));
  // Same text, different identity.
  EXPECT_FALSE(twice.Is(Error::New("conn closed by client")));
  EXPECT_EQ(twice.Cause(), wrapped);
}

TEST(Error, KindFoundAnywhereInChain) {
  const Error parse = Error::New(kParseKind, "flag provided but not defined: -x");
  EXPECT_TRUE(Error::Wrap("while parsing: ", parse).IsKind(kParseKind));
  // The text equals that of the parse error above, so only the kind given at creation can make the
  // difference.
  EXPECT_FALSE(Error::New("flag provided but not defined: -x").IsKind(kParseKind));
}

TEST(Error, CodeFoundThroughWrapping) {
  const Error io = Error::FromCode(boost::asio::error::connection_refused);
  const Error wrapped = Error::Wrap("establishing connection error: ", io);
  // The code belongs to the inner error; the wrapper was given only a prefix and a cause.
  EXPECT_EQ(wrapped.Code(), boost::asio::error::connection_refused);
  EXPECT_TRUE(wrapped.Is(boost::system::error_code(boost::asio::error::connection_refused)));
  EXPECT_FALSE(wrapped.Is(boost::system::error_code(boost::asio::error::timed_out)));
  EXPECT_EQ(wrapped.Text(), "establishing connection error: " + io.Text());
}

}  // namespace
}  // namespace burrow
