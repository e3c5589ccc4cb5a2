/*
 * Tests the auth.json store on the AuthFixture folders: loading, saving with the token sealed by
 * the key file, setting aside files it cannot use, failures that must keep the previous account,
 * and concurrent saves. A save writes auth.json.tmp and renames it over auth.json; several tests
 * make a step fail by putting a folder where a file is expected. A load that cannot use the file
 * moves it to auth.json.bak and starts signed out. Throughout, the log is checked never to contain
 * a token.
 */
#include "auth/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "auth/auth_fixture.h"
#include "base/fs.h"

namespace ovelis::auth {
namespace {

namespace fs = std::filesystem;

using AuthStore = AuthFixture;

TEST_F(AuthStore, MissingFileStartsSignedOut) {
  auto store = MustLoad();
  EXPECT_FALSE(store->IsLoggedIn());
  EXPECT_FALSE(store->CurrentUser());
  EXPECT_FALSE(store->Current());
  EXPECT_FALSE(Exists(AuthFile()));
}

// The saved file is two-space-indented JSON with no trailing newline and mode 0600. Empty user
// fields are omitted, and the token is sealed under the ovelis-aesgcm:v1: prefix.
TEST_F(AuthStore, SavedFileHasKeyOrderOmissionsAndNoPlainToken) {
  auto store = MustLoad();
  Credentials c;
  c.User.ID = "u1";
  c.User.DisplayName = "Ann";
  c.Token = "tok-SECRET-1234567890";
  ASSERT_FALSE(store->SetCredentials(c));
  std::string text = testutil::ReadFile(AuthFile());
  EXPECT_EQ(text.find("tok-SECRET"), std::string::npos) << text;
  EXPECT_EQ(testutil::Mode(AuthFile()), 0600);
  ASSERT_NE(text.back(), '\n');

  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // All five top-level keys are written in this fixed order, even when they are empty or zero.
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "token", "tokenExpiresAt", "refreshToken", "refreshTokenExpiresAt"}));
  EXPECT_EQ(j["user"].dump(), R"({"id":"u1","displayName":"Ann"})");
  EXPECT_EQ(j["token"].get<std::string>().rfind("ovelis-aesgcm:v1:", 0), 0u);
  EXPECT_EQ(j["refreshToken"], "") << "an empty token stays empty";
  EXPECT_EQ(text.substr(0, 14), "{\n  \"user\": {\n");

  EXPECT_EQ(store->Current(), c);
  EXPECT_EQ(MustLoad()->Current(), c) << "the same user's key opens it again";
}

TEST_F(AuthStore, CopiedDataFolderCarriesNoUsableToken) {
  ASSERT_FALSE(MustLoad()->SetCredentials(Account("u1", "tok-COPIED-abcdef")));
  // Another user (another key) finds the file: it is set aside and the service starts signed out.
  auto other = MustLoad(root_.Join("other-keys"));
  EXPECT_FALSE(other->IsLoggedIn());
  EXPECT_FALSE(Exists(AuthFile()));
  EXPECT_TRUE(Exists(AuthFile() + ".bak"));
  // The set-aside file's content is not quoted into the log.
  EXPECT_EQ(AllLog().find("tok-COPIED"), std::string::npos);
}

// A plain token from an older file is accepted on load and left untouched on disk, then sealed at
// the next save.
TEST_F(AuthStore, PlainTokenFromOlderVersionIsReadThenProtectedAtNextSave) {
  const std::string legacy =
      R"({"user":{"id":"7","email":"a@b.c"},"token":"tok-PLAIN-xyz","tokenExpiresAt":0,"refreshToken":"ref-PLAIN","refreshTokenExpiresAt":5})";
  testutil::WriteFile(AuthFile(), legacy);
  auto store = MustLoad();
  auto c = store->Current();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Token, "tok-PLAIN-xyz");
  EXPECT_EQ(c->RefreshToken, "ref-PLAIN");
  EXPECT_EQ(c->RefreshTokenExpiresAt, 5);
  EXPECT_EQ(testutil::ReadFile(AuthFile()), legacy) << "loading does not rewrite";

  ASSERT_FALSE(store->SetCredentials(*c));
  std::string text = testutil::ReadFile(AuthFile());
  EXPECT_EQ(text.find("PLAIN"), std::string::npos) << text;
  EXPECT_EQ(MustLoad()->Current(), c);
}

// setAside means the file must end up as auth.json.bak; a want of nullopt means signed out.
struct LoadCase {
  const char* name;
  const char* content;
  bool setAside;
  std::optional<Credentials> want;
};

Credentials Tolerant() {
  Credentials c;
  c.User.Email = "a@b.c";
  return c;
}
Credentials WithId() {
  Credentials c;
  c.User.ID = "42";
  c.TokenExpiresAt = 99;
  return c;
}

// Any JSON object loads, with mistyped members left empty; an object with a user or token member,
// even an empty token, counts as signed in. A file is set aside only when it is empty, not an
// object, or holds a sealed value that fails to open.
const LoadCase kLoadCases[] = {
    {"EmptyObjectIsSignedOut", "{}", false, std::nullopt},
    {"OnlyUnknownKeys", R"({"other":1})", false, std::nullopt},
    {"EmptyTokenIsStillAnAccount", R"({"token":""})", false, Credentials{}},
    {"MistypedMembersStayEmpty", R"({"user":{"id":5,"email":"a@b.c"},"token":7,"tokenExpiresAt":"x","extra":[1]})", false,
     Tolerant()},
    {"UserOnly", R"({"user":{"id":"42"},"tokenExpiresAt":99})", false, WithId()},
    {"InvalidJSON", R"({"user":{"id":"1"},"token":"tok-BROKEN)", true, std::nullopt},
    {"Empty", "", true, std::nullopt},
    {"ArrayTopLevel", R"([{"token":"x"}])", true, std::nullopt},
    {"ProtectedValueGarbage", R"({"token":"ovelis-aesgcm:v1:!!!"})", true, std::nullopt},
    {"ProtectedValueTooShort", R"({"token":"ovelis-aesgcm:v1:AAAA"})", true, std::nullopt},
};

class AuthLoad : public AuthFixture, public ::testing::WithParamInterface<LoadCase> {};

// An existing .bak holding "older" shows whether setting aside replaced it or left it alone.
TEST_P(AuthLoad, ReadsTolerantlyOrSetsAside) {
  const LoadCase& c = GetParam();
  testutil::WriteFile(AuthFile(), c.content);
  testutil::WriteFile(AuthFile() + ".bak", "older");
  auto store = MustLoad();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Current(), c.want);
  EXPECT_EQ(store->IsLoggedIn(), c.want.has_value());
  if (c.setAside) {
    EXPECT_FALSE(Exists(AuthFile()));
    EXPECT_EQ(testutil::ReadFile(AuthFile() + ".bak"), c.content);
  } else {
    EXPECT_EQ(testutil::ReadFile(AuthFile()), c.content);
    EXPECT_EQ(testutil::ReadFile(AuthFile() + ".bak"), "older");
  }
  EXPECT_EQ(AllLog().find("tok-BROKEN"), std::string::npos) << AllLog();
}

INSTANTIATE_TEST_SUITE_P(Cases, AuthLoad, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder at the auth.json path cannot be read, so Load itself fails instead of setting the file
// aside.
TEST_F(AuthStore, UnreadableFileEndsLoad) {
  ASSERT_EQ(::mkdir(AuthFile().c_str(), 0700), 0);
  auto r = Load(data_, {}, Vault());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text().rfind("read auth: ", 0), 0u) << r.err.Text();
}

// A folder at auth.json.tmp makes the write fail. Memory and disk must both still hold the first
// account.
TEST_F(AuthStore, FailedSaveKeepsPreviousAccountInMemoryAndOnDisk) {
  auto store = MustLoad();
  Credentials first = Account("first", "tok-first");
  ASSERT_FALSE(store->SetCredentials(first));
  std::string before = testutil::ReadFile(AuthFile());
  ASSERT_EQ(::mkdir((AuthFile() + ".tmp").c_str(), 0700), 0);
  base::Error err = store->SetCredentials(Account("second", "tok-second"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("write tmp auth: ", 0), 0u) << err.Text();
  EXPECT_EQ(store->Current(), first);
  EXPECT_EQ(testutil::ReadFile(AuthFile()), before);
}

// auth.json is replaced by a non-empty folder, so the rename fails after the temporary file was
// written; the first account stays current.
TEST_F(AuthStore, FailedRenameKeepsPreviousAccount) {
  auto store = MustLoad();
  ASSERT_FALSE(store->SetCredentials(Account("first", "tok-first")));
  ASSERT_EQ(::unlink(AuthFile().c_str()), 0);
  ASSERT_EQ(::mkdir(AuthFile().c_str(), 0700), 0);
  testutil::WriteFile(AuthFile() + "/keep", "x");
  base::Error err = store->SetCredentials(Account("second", "tok-second"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("rename auth: ", 0), 0u) << err.Text();
  EXPECT_EQ(store->CurrentUser()->ID, "first");
}

// A regular file is given as the key folder, so no key can be kept. The save then fails in the
// protect step and nothing is stored.
TEST_F(AuthStore, KeyThatCannotBeKeptFailsTheSave) {
  testutil::WriteFile(root_.Join("not-a-dir"), "x");
  auto store = MustLoad(root_.Join("not-a-dir"));
  base::Error err = store->SetCredentials(Account("u", "tok-nokey"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("marshal auth: protect token: ", 0), 0u) << err.Text();
  EXPECT_FALSE(store->IsLoggedIn());
  EXPECT_FALSE(Exists(AuthFile()));
}

TEST_F(AuthStore, ClearRemovesFileAndSignsOut) {
  auto store = MustLoad();
  ASSERT_FALSE(store->SetCredentials(Account("u", "tok")));
  ASSERT_FALSE(store->Clear());
  EXPECT_FALSE(store->IsLoggedIn());
  EXPECT_FALSE(Exists(AuthFile()));
  EXPECT_FALSE(store->Clear()) << "a missing file is no error";
  EXPECT_FALSE(MustLoad()->IsLoggedIn());
}

TEST_F(AuthStore, ClearFailureKeepsAccount) {
  auto store = MustLoad();
  ASSERT_FALSE(store->SetCredentials(Account("u", "tok")));
  ASSERT_EQ(::unlink(AuthFile().c_str()), 0);
  ASSERT_EQ(::mkdir(AuthFile().c_str(), 0700), 0);  // a folder cannot be unlinked
  base::Error err = store->Clear();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("remove auth: ", 0), 0u) << err.Text();
  EXPECT_TRUE(store->IsLoggedIn());
}

// Current and CurrentUser return copies, so editing one leaves the store unchanged.
TEST_F(AuthStore, CopiesAreIndependent) {
  auto store = MustLoad();
  ASSERT_FALSE(store->SetCredentials(Account("u", "tok")));
  auto c = store->Current();
  c->Token = "changed";
  c->User.ID = "changed";
  EXPECT_EQ(store->Current()->Token, "tok");
  EXPECT_EQ(store->CurrentUser()->ID, "u");
}

// A half-written tmp left from an earlier run is not read on load, and the next save replaces it
// and leaves none behind.
TEST_F(AuthStore, StaleTmpFromCrashIsIgnoredAndReplaced) {
  auto store = MustLoad();
  ASSERT_FALSE(store->SetCredentials(Account("old", "tok-old")));
  testutil::WriteFile(AuthFile() + ".tmp", R"({"user":{"id":"half)");
  auto reloaded = MustLoad();
  EXPECT_EQ(reloaded->CurrentUser()->ID, "old");
  ASSERT_FALSE(reloaded->SetCredentials(Account("new", "tok-new")));
  EXPECT_FALSE(Exists(AuthFile() + ".tmp"));
  EXPECT_EQ(MustLoad()->CurrentUser()->ID, "new");
}

// Two stores on one file each write 150 accounts whose tokens grow by 37 bytes (up to 149 × 37 =
// 5513 padding bytes), while this thread keeps reading. Every read must be a whole JSON object
// with a user, which holds only if each save appears at once as a complete file.
TEST_F(AuthStore, ConcurrentSavesLeaveWholeFiles) {
  auto a = MustLoad();
  auto b = MustLoad();
  ASSERT_FALSE(a->SetCredentials(Account("0", "tok-0")));
  std::atomic<int> finished{0};
  auto writer = [&](Store& s, int base) {
    for (int i = 0; i < 150; ++i) {
      std::string id = std::to_string(base + i);
      s.SetCredentials(Account(id, "tok-" + id + std::string(static_cast<std::size_t>(i) * 37, 'p')));
    }
    ++finished;
  };
  std::thread ta(writer, std::ref(*a), 1000);
  std::thread tb(writer, std::ref(*b), 5000);
  int reads = 0, bad = 0;
  while (finished.load() < 2) {
    auto text = base::ReadFile(AuthFile());
    auto j = nlohmann::json::parse(text.value, nullptr, false);
    ++reads;
    if (text.err || !j.is_object() || !j.contains("user")) ++bad;
  }
  ta.join();
  tb.join();
  EXPECT_EQ(bad, 0) << "of " << reads;
  auto last = MustLoad()->Current();
  ASSERT_TRUE(last);
  // The last file comes from one writer; its token starts with "tok-" plus that account's own id,
  // so the token and the user were written together.
  EXPECT_EQ(last->Token.substr(0, 4 + last->User.ID.size()), "tok-" + last->User.ID);
}

// Tokens are passed through every path that logs: a damaged file, a save, a file sealed with
// another key, an import and a clear.
TEST_F(AuthStore, TokensNeverReachTheLog) {
  const std::string tokens[] = {"tok-LOG-one", "tok-LOG-two", "ref-LOG-three"};
  testutil::WriteFile(AuthFile(), R"({"token":"tok-LOG-one", "user": )");  // damaged, token inside
  auto store = MustLoad();
  Credentials c = Account("u", tokens[1]);
  c.RefreshToken = tokens[2];
  ASSERT_FALSE(store->SetCredentials(c));
  MustLoad(root_.Join("wrong-keys"));  // does not open: set aside with a warning
  ASSERT_EQ(::mkdir(root_.Join("kestavo").c_str(), 0700), 0);
  testutil::WriteFile(SharedFile(), R"({"uid":1,"access_token":"tok-LOG-one"})");
  auto fresh = MustLoad();
  EXPECT_TRUE(fresh->ImportShared().first);
  EXPECT_FALSE(fresh->Clear());
  ASSERT_FALSE(log_->Lines().empty()) << "the damaged files were reported";
  for (const auto& t : tokens) EXPECT_EQ(AllLog().find(t), std::string::npos) << t << " in " << AllLog();
}

}  // namespace
}  // namespace ovelis::auth
