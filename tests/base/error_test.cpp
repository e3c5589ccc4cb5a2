#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ovelis::base {
namespace {

TEST(Error, WrapsTextAndKeepsIdentityThroughWraps) {
  Error sentinel = Error::New("another helper instance is already running");
  Error wrapped = Error::Wrap("start", Error::Wrap("lock", sentinel));
  EXPECT_EQ(wrapped.Text(), "start: lock: another helper instance is already running");
  EXPECT_TRUE(wrapped.Is(sentinel));
  // Same text, different error: identity, not text, decides.
  EXPECT_FALSE(wrapped.Is(Error::New("another helper instance is already running")));
  EXPECT_FALSE(Error::Wrap("x", Error()));
  EXPECT_TRUE(Error().Ok());
}

TEST(Error, OsErrorsReadLowerCaseAndKeepTheNumber) {
  Error e = Error::Path("open", "/nope", ENOENT);
  EXPECT_EQ(e.Text(), "open /nope: no such file or directory");
  EXPECT_EQ(Error::Wrap("read settings", e).Errno(), ENOENT);
  Error custom = Error::WithCause("listener x stopped", e);
  EXPECT_TRUE(custom.Is(e.Cause()));
  EXPECT_EQ(custom.Text(), "listener x stopped");
}

TEST(Result, CarriesValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error::New("bad");
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.value, 5);
  EXPECT_FALSE(bad.Ok());
  EXPECT_EQ(bad.err.Text(), "bad");
}

}  // namespace
}  // namespace ovelis::base
