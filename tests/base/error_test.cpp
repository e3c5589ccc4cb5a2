/*
 * Tests Error and Result. Wrap adds "op: " before the text and keeps the wrapped error's identity
 * for Is. System codes print as lower-case messages and stay reachable through Errno and Is(errc)
 * after wrapping. Result holds either a value or an error.
 */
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
  // Wrapping an empty Error gives an empty Error, so an Ok result passed through Wrap stays Ok.
  EXPECT_FALSE(Error::Wrap("x", Error()));
  EXPECT_TRUE(Error().Ok());
}

TEST(Error, OsErrorsReadLowerCaseAndKeepTheNumber) {
#ifndef _WIN32
  // An errno value is a system code here; on Windows system codes are GetLastError's.
  EXPECT_EQ(Error::Path("open", "/nope", ENOENT).Text(), "open /nope: no such file or directory");
#endif
  // Path puts the operation and the path before the system message: "open /nope: ...".
  Error e = Error::Path("open", "/nope", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.Text(), "open /nope: no such file or directory");
  EXPECT_EQ(Error::Wrap("read settings", e).Errno(), ENOENT);
  EXPECT_TRUE(Error::Wrap("read settings", e).Is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(Error::Wrap("read settings", e).Is(std::errc::file_exists));
  EXPECT_FALSE(Error::New("no code").Is(std::errc::no_such_file_or_directory));
  // WithCause takes its own text but keeps e's cause, so Is matches that cause while Text leaves
  // the cause's message out.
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
