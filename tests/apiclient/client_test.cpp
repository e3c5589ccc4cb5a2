/*
 * Tests the API client against a fake vendor server that the suite fixture runs over HTTPS. Each
 * test builds a Client through Make, calls Login, Logout or AppInfo, and checks both the returned
 * value or error and the request the fake recorded. The fake picks its answer from the email or
 * token it is sent (for example "slow@x", or "errno:<json>" followed by "@x"), so each case is
 * written into its input. LastRequest reads the fake's request log, so call it after the call it
 * inspects. The last two tests call the version and JSON scalar helpers directly.
 */
#include "apiclient/client.h"

#include <gtest/gtest.h>

#include "apiclient/http.h"
#include "testutil/fake_vendor.h"

namespace ovelis::apiclient {
namespace {

class APIClientTest : public testutil::FakeVendorSuite {
 protected:

  // Points the client at the fake's base URL plus an optional path prefix (the redirect test uses
  // "/to-localhost" and "/to-http"). It sets AppVersion to 4.0.25, which AppInfo compares with the
  // offered version, and trusts the fake's CA file so that verification of the certificate
  // succeeds.
  Client Make(const std::string& pathPrefix = "") const {
    Client c = New(api_->BaseURL() + pathPrefix, "");
    c.AppVersion = "4.0.25";
    c.http.caFile = api_->CAFile();
    return c;
  }
  // Returns the newest recorded request, or a null JSON value when the fake has recorded nothing,
  // so a field comparison then fails instead of reading past the end of the log.
  static nlohmann::json LastRequest() {
    auto all = api_->Requests();
    return all.empty() ? nlohmann::json() : all.back();
  }

  // Never fired in this suite, so only the client's own timeout bounds a call.
  base::Stop stop_;
};

TEST_F(APIClientTest, LoginSendsTheDocumentedRequestAndReadsTheAccount) {
  auto r = Make().Login(stop_, "ok@example.com", "pa ss&word");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.UID, "10086");
  EXPECT_EQ(r.value.Email, "ok@example.com");  // the answer has none: the typed one
  EXPECT_EQ(r.value.Name, "Ok User");
  EXPECT_EQ(r.value.AccessToken, "tok-pa ss&word");
  auto req = LastRequest();
  EXPECT_EQ(req["path"], "/client/login");
  // Login sends vcname 4.0.0 although AppVersion is 4.0.25, while AppInfo sends the app's version;
  // the query keys come in sorted order.
  EXPECT_EQ(req["query"], "app=Ps.Ovelis&locale=en&os=win&vc=100&vcname=4.0.0");
  EXPECT_EQ(req["authorization"], "");
  EXPECT_EQ(req["contentType"], "application/json");
  EXPECT_EQ(req["accept"], "application/json");
  EXPECT_EQ(nlohmann::json::parse(req["body"].get<std::string>()),
            (nlohmann::json{{"email", "ok@example.com"}, {"password", "pa ss&word"}}));

  // This reply carries its own email, which wins over the typed one, and its uid arrives as a
  // string.
  auto s = Make().Login(stop_, "struid@example.com", "x");
  ASSERT_FALSE(s.err) << s.err.Text();
  EXPECT_EQ(s.value.UID, "u-7");
  EXPECT_EQ(s.value.Email, "server@example.com");
}

TEST_F(APIClientTest, LoginErrors) {
  struct Case {
    std::string email;
    const base::Error* fixed;  // compared by identity when set
    std::string text;          // else the exact text
  };
  // Known failures map to shared error values checked with Is. The server's own message comes back
  // verbatim, markup and quotes included. A body that does not decode is quoted in the message
  // together with its status code.
  const std::vector<Case> cases = {
      {"unverified@x", &ErrAccountNotVerified, ""},
      {"expired@x", &ErrTokenInvalid, ""},  // 401 wins over a body with a token
      {"wrong@x", &ErrInvalidCredentials, ""},
      {"said@x", nullptr, "Password <b>wrong</b> & 'locked'"},
      {"nobody@x", nullptr, "no such account"},
      {"notoken@x", nullptr, "try later"},
      {"nonjson@x", nullptr, "unexpected server response (HTTP 502): <html>bad gateway</html>"},
      // 2 MiB of JSON is cut at 1 MiB and no longer decodes; the white space after "{" is trimmed.
      {"big@x", nullptr, "unexpected server response (HTTP 200): {"},
  };
  // SCOPED_TRACE adds the email to any failure inside the loop, so a failing case can be told from
  // the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    auto r = Make().Login(stop_, c.email, "pw");
    ASSERT_TRUE(r.err);
    if (c.fixed) {
      EXPECT_TRUE(r.err.Is(*c.fixed)) << r.err.Text();
    } else {
      EXPECT_EQ(r.err.Text(), c.text);
    }
  }
}

// "errno" is an integer in every answer; one of another type makes the answer unreadable, for
// every call, instead of reading as 0 (success).
TEST_F(APIClientTest, ErrnoOfAnotherTypeIsAnUnexpectedResponse) {
  struct Case {
    std::string errnoJSON;
    bool readable;
  };
  // Only an integer or null is accepted; null counts as missing and so as success, and an integer
  // past 64 bits is refused like any other type.
  const std::vector<Case> cases = {
      {"0", true},
      {"null", true},  // as if there were none
      {"\"0\"", false},
      {"\"21\"", false},
      {"true", false},
      {"false", false},
      {"0.0", false},
      {"21.5", false},
      {"[0]", false},
      {"{}", false},
      {"9223372036854775808", false},  // past a 64-bit integer
  };
  // Each errno value goes through all three calls. For AppInfo and Logout it travels in the
  // account's fourth field, the access token, as "errno:<value>".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errnoJSON);
    auto login = Make().Login(stop_, "errno:" + c.errnoJSON + "@x", "pw");
    const Account account{"1", "a@x", "", "errno:" + c.errnoJSON};
    auto update = Make().AppInfo(stop_, account);
    auto logout = Make().Logout(stop_, account);
    if (c.readable) {
      EXPECT_FALSE(login.err) << login.err.Text();
      EXPECT_EQ(login.value.AccessToken, "tok-e");
      EXPECT_FALSE(update.err) << update.err.Text();
      EXPECT_EQ(update.value.Version, "4.1.0");
      EXPECT_FALSE(logout) << logout.Text();
      continue;
    }
    // The fake writes the answer as Python's json.dumps does.
    EXPECT_EQ(login.err.Text(), "unexpected server response (HTTP 200): {\"errno\": " + c.errnoJSON +
                                    ", \"access_token\": \"tok-e\"}");
    // The AppInfo answer is longer, so only its start is compared: rfind with position 0 is a
    // starts-with test that yields 0 on a match.
    EXPECT_EQ(update.err.Text().rfind("unexpected server response (HTTP 200): {\"errno\": " + c.errnoJSON +
                                          ", \"updateInfo\": {",
                                      0),
              0u)
        << update.err.Text();
    EXPECT_EQ(logout.Text(), "unexpected server response (HTTP 200): {\"errno\": " + c.errnoJSON + "}");
  }
  // Integers are still read as such.
  EXPECT_TRUE(Make().Login(stop_, "errno:21@x", "pw").err.Is(ErrAccountNotVerified));
  // Integer errno values keep their meaning: 21 is an unverified account, -1 is wrong credentials,
  // and another value such as 5 gives a generic message that names the number.
  EXPECT_TRUE(Make().Login(stop_, "errno:-1@x", "pw").err.Is(ErrInvalidCredentials));
  EXPECT_EQ(Make().AppInfo(stop_, Account{"1", "a@x", "", "errno:5"}).err.Text(), "app-info failed (errno 5)");
}

// A 500 status whose body still holds a token counts as a successful sign-in, not as a server
// error.
TEST_F(APIClientTest, Status500WithATokenIsASignIn) {
  auto r = Make().Login(stop_, "five00@x", "pw");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.AccessToken, "tok-500");
  EXPECT_EQ(r.value.UID, "5");
}

// A slow answer fails as ErrUnreachable whether the client's own 300 ms timeout or the caller's
// deadline ends it. With the deadline, the message carries the standard "context deadline
// exceeded" text.
TEST_F(APIClientTest, SlowAnswersAndCancellationAreUnreachable) {
  Client c = Make();
  c.http.timeout = std::chrono::milliseconds(300);
  auto r = c.Login(stop_, "slow@x", "pw");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(ErrUnreachable)) << r.err.Text();
  EXPECT_EQ(r.err.Text().rfind("could not reach server: ", 0), 0u) << r.err.Text();

  auto ctx = stop_.WithTimeout(std::chrono::milliseconds(300));
  auto d = Make().Login(ctx, "slow@x", "pw");
  ASSERT_TRUE(d.err);
  EXPECT_TRUE(d.err.Is(ErrUnreachable));
  EXPECT_EQ(d.err.Text(), "could not reach server: context deadline exceeded");

  // A stop that is fired before the call fails it with the canceled text, even for an account that
  // would otherwise succeed.
  base::Stop fired;
  fired.Fire();
  auto f = Make().Login(fired, "ok@x", "pw");
  EXPECT_EQ(f.err.Text(), "could not reach server: context canceled");
}

// Without the test CA the handshake fails, and a plain http URL fails too; both are
// ErrUnreachable, so the client has no unverified mode.
TEST_F(APIClientTest, TLSIsAlwaysVerified) {
  Client c = Make();
  c.http.caFile.clear();  // the system's CAs do not know the test CA
  auto r = c.Login(stop_, "ok@x", "pw");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(ErrUnreachable)) << r.err.Text();

  Client plain = New("http://127.0.0.1:" + std::to_string(api_->Port()), "");
  EXPECT_TRUE(plain.Login(stop_, "ok@x", "pw").err.Is(ErrUnreachable));
}

// The fake answers the prefixed path with a redirect. The log grows by one entry per hop, which is
// how the test counts the hops.
TEST_F(APIClientTest, RedirectsKeepTheTokenAndStayOnHTTPS) {
  auto before = api_->Requests().size();
  Account a{"1", "ok@x", "", "secret-token"};
  // Another host name of the same server: followed, without the Authorization header.
  EXPECT_FALSE(Make("/to-localhost").Logout(stop_, a));
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), before + 2);
  EXPECT_EQ(reqs[before]["authorization"], "Bearer secret-token");
  EXPECT_EQ(reqs[before + 1]["path"], "/client/logout");
  // The second hop used another host name, so the Bearer header was dropped while the request
  // itself was still followed.
  EXPECT_EQ(reqs[before + 1]["host"], "localhost:" + std::to_string(api_->Port()));
  EXPECT_EQ(reqs[before + 1]["authorization"], "");

  // Down to plain http: refused before anything is sent there.
  auto err = Make("/to-http").Logout(stop_, a);
  EXPECT_TRUE(err.Is(ErrUnreachable)) << err.Text();
  // Only the first request reached the fake; the hop to http was refused without being sent.
  EXPECT_EQ(api_->Requests().size(), before + 3);
}

TEST_F(APIClientTest, LogoutSendsTheAccount) {
  EXPECT_FALSE(Make().Logout(stop_, std::nullopt));
  // before is read after the account-less call, so only the call with an account is counted.
  auto before = api_->Requests().size();
  Account a{"1", "a b@x.com", "", "t/k"};
  EXPECT_FALSE(Make().Logout(stop_, a));
  ASSERT_EQ(api_->Requests().size(), before + 1);
  auto req = LastRequest();
  EXPECT_EQ(req["path"], "/client/logout");
  // Query values are form-encoded: a space becomes +, and / and @ become %2F and %40. The token
  // goes both in the query and, unencoded, in the Bearer header.
  EXPECT_EQ(req["query"], "access_token=t%2Fk&app=Ps.Ovelis&email=a+b%40x.com&locale=en&os=win&vc=100&vcname=4.0.0");
  EXPECT_EQ(req["authorization"], "Bearer t/k");
  EXPECT_EQ(nlohmann::json::parse(req["body"].get<std::string>()), (nlohmann::json{{"email", "a b@x.com"}}));
}

TEST_F(APIClientTest, AppInfoReportsOfferedVersions) {
  Client c = Make();
  c.Locale = "zh";
  // Locale zh reaches the query. The offered 4.1.0 is newer than 4.0.25, so Available is true, and
  // the body is an empty JSON object.
  auto u = c.AppInfo(stop_, std::nullopt);
  ASSERT_FALSE(u.err) << u.err.Text();
  EXPECT_TRUE(u.value.Available);  // 4.0.25 < 4.1.0
  EXPECT_EQ(u.value.Version, "4.1.0");
  EXPECT_EQ(u.value.URL, "https://example.invalid/dl");
  EXPECT_EQ(u.value.DescriptionZh, "更新");
  EXPECT_EQ(u.value.DescriptionEn, "fixes");
  auto req = LastRequest();
  EXPECT_EQ(req["path"], "/client/app-info");
  EXPECT_EQ(req["query"], "app=Ps.Ovelis&locale=zh&os=win&vc=100&vcname=4.0.25");
  EXPECT_EQ(req["body"], "{}");

  c.AppVersion = "dev";  // not a version: the default name goes out
  ASSERT_FALSE(c.AppInfo(stop_, std::nullopt).err);
  EXPECT_EQ(LastRequest()["query"], "app=Ps.Ovelis&locale=zh&os=win&vc=100&vcname=4.0.0");

  // An expired token maps to ErrTokenInvalid for AppInfo, as it does for Login.
  auto expired = c.AppInfo(stop_, Account{"1", "e@x", "", "expired-token"});
  EXPECT_TRUE(expired.err.Is(ErrTokenInvalid));
}

// Versions are compared number by number, not as text: 4.0.3 is less than 4.0.25 because 3 < 25,
// though "3" sorts after "25".
TEST(VersionTest, ParseAndCompare) {
  struct Case {
    std::string current, offered;
    bool less;
  };
  for (const auto& c : std::vector<Case>{{"4.0.25", "4.0.3", false},
                                         {"4.0.25", "4.1.0", true},
                                         {"4.0.25", "4.0.25", false},
                                         {"4.0.25", "10.0.0", true},
                                         {"4.0.3", "4.0.25", true}}) {
    auto a = parseVersion(c.current), b = parseVersion(c.offered);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(versionLess(*a, *b), c.less) << c.current << " < " << c.offered;
  }
  // parseVersion accepts exactly three dot-separated non-negative integers; any other count, an
  // empty part, a sign or a letter gives nothing.
  for (const char* bad : {"4.1", "4.0.0.1", "4.-1.0", "a.b.c", "4..1", "", "4.0.x"}) {
    EXPECT_FALSE(parseVersion(bad)) << bad;
  }
}

// jsonScalarString trims space and unquotes JSON, backtick and single-quoted strings. It maps null
// and blanks to empty and returns any other value, objects included, as written.
TEST(ScalarTest, JSONScalarString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10086", "10086"}, {" 1.5e3 ", "1.5e3"}, {"\"u-1\"", "u-1"}, {"null", ""},     {"  ", ""},
      {"true", "true"},   {"`raw`", "raw"},     {"'x'", "x"},       {"{\"a\":1}", "{\"a\":1}"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(jsonScalarString(raw), want) << raw;
  // firstNonEmpty returns the first non-empty string, or an empty string when there is none.
  EXPECT_EQ(firstNonEmpty({"", "b", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({"", ""}), "");
}

}  // namespace
}  // namespace ovelis::apiclient
