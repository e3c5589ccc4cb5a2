/*
 * Tests the shared user file, kestavo/user.json in the roaming folder, which this program writes
 * and reads so that other applications can share the sign-in. Two raw-JSON helpers come first:
 * scalarString keeps a scalar's text exactly as written, and rawMember finds the value text of a
 * top-level member, so a numeric uid such as 10086 or 1.5e3 arrives unchanged. Then the path rules
 * are checked, along with ImportShared and MirrorShared, on the AuthFixture folders. ImportShared
 * adopts a usable sign-in into a signed-out Store and saves it; MirrorShared writes the file, or
 * deletes it on sign-out.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "auth/auth_fixture.h"
#include "auth/store.h"

namespace ovelis::auth {
namespace {

namespace fs = std::filesystem;

// A string value is unescaped, and null or blank gives empty. Anything else, even invalid JSON, is
// returned trimmed but otherwise unchanged, so a 30-digit number keeps all its digits.
TEST(ScalarString, KeepsTheValueAsWritten) {
  struct {
    const char* raw;
    const char* want;
  } cases[] = {
      {"10086", "10086"},
      {"1.5e3", "1.5e3"},
      {"-0", "-0"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"  42 \n", "42"},
      {R"("abc")", "abc"},
      {R"( "x\u0041\"y" )", "xA\"y"},
      {R"("")", ""},
      {"null", ""},
      {" null ", ""},
      {"", ""},
      {"   ", ""},
      {"true", "true"},
      {R"({"a": 1})", R"({"a": 1})"},
      {"[1, 2]", "[1, 2]"},
      {"not json", "not json"},
  };
  for (const auto& c : cases) EXPECT_EQ(scalarString(c.raw), c.want) << "raw: " << c.raw;
}

// Only members of the outermost object count, so a nested uid and the string "uid" inside an array
// are skipped. Braces and brackets inside strings do not end a value, escaped keys are decoded
// before comparing, and the last duplicate wins.
TEST(RawMember, FindsTopLevelValueText) {
  struct {
    const char* json;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"uid":10086})", "uid", "10086"},
      {R"({ "a" : {"uid": 1, "s": "}"}, "uid" : 1.5e3 })", "uid", "1.5e3"},
      {R"({"a":["uid",{"uid":2}],"b":"x"})", "uid", std::nullopt},
      {R"({"uid":"first","uid":"second"})", "uid", R"("second")"},
      {R"({"\u0075id":"escaped"})", "uid", R"("escaped")"},
      {R"({"uid":null})", "uid", "null"},
      {R"({"uid":{"n":[1,{"m":"]"}]}})", "uid", R"({"n":[1,{"m":"]"}]})"},
      {R"({"k\"ey":1,"uid":true})", "uid", "true"},
      {"{}", "uid", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rawMember(c.json, c.key), c.want) << c.json;
}

using SharedUser = AuthFixture;

// The roaming folder is looked up in this order: OVELIS_APPDATA, then APPDATA, then XDG_DATA_HOME,
// then HOME/.local/share. An empty or unset variable falls through to the next one.
TEST_F(SharedUser, PathsFollowTheRoamingFolder) {
  EXPECT_EQ(sharedDir(), root_.Join("kestavo"));
  EXPECT_EQ(sharedUserPath(), root_.Join("kestavo/user.json"));
  {
    testutil::EnvGuard own("OVELIS_APPDATA", "/o/roaming");
    EXPECT_EQ(sharedUserPath(), "/o/roaming/kestavo/user.json") << "the override wins over APPDATA";
  }
  testutil::EnvGuard noAppdata("APPDATA", "");
  testutil::EnvGuard xdg("XDG_DATA_HOME", "/x/data");
  EXPECT_EQ(sharedUserPath(), "/x/data/kestavo/user.json");
  testutil::EnvGuard noXdg("XDG_DATA_HOME", std::nullopt);
  testutil::EnvGuard home("HOME", "/home/h");
  EXPECT_EQ(sharedUserPath(), "/home/h/.local/share/kestavo/user.json");
}

// adopted says whether ImportShared must take the sign-in; want is what Current must return
// afterwards.
struct ImportCase {
  const char* name;
  const char* content;
  bool adopted;
  Credentials want;
};

Credentials Imported(const char* id, const char* email, const char* name, const char* token) {
  Credentials c;
  c.User.ID = id;
  c.User.Email = email;
  c.User.DisplayName = name;
  c.Token = token;
  return c;
}

// A sign-in is usable only with a non-empty string access_token. The uid is taken as written,
// whatever its type, while a non-string email stays empty.
const ImportCase kImportCases[] = {
    {"NumericUid", R"({"errno":0,"uid":10086,"email":"e@x","name":"N","access_token":"tok-a"})", true,
     Imported("10086", "e@x", "N", "tok-a")},
    {"NullUid", R"({"uid":null,"access_token":"tok-b"})", true, Imported("", "", "", "tok-b")},
    {"StringUidExtraKeys", R"({"uid":"u-9","name":"Zoe","access_token":"tok-c","vip":true})", true,
     Imported("u-9", "", "Zoe", "tok-c")},
    {"ExponentUid", R"({"uid":1.5e3,"access_token":"tok-d"})", true, Imported("1.5e3", "", "", "tok-d")},
    {"MistypedEmailStaysEmpty", R"({"uid":"1","email":5,"access_token":"tok-e"})", true, Imported("1", "", "", "tok-e")},
    {"NoAccessToken", R"({"uid":"1","email":"e@x"})", false, {}},
    {"EmptyAccessToken", R"({"uid":"1","access_token":""})", false, {}},
    {"NonStringAccessToken", R"({"uid":"1","access_token":12})", false, {}},
    {"InvalidJSON", R"({"uid":"1","access_token":"tok)", false, {}},
    {"NotAnObject", R"(["tok"])", false, {}},
};

class SharedImport : public AuthFixture, public ::testing::WithParamInterface<ImportCase> {};

// An adopted sign-in must survive a reload, and auth.json must not hold its token in plain text. A
// rejected one leaves the store signed out and writes no auth.json.
TEST_P(SharedImport, AdoptsOnlyAUsableSignIn) {
  const ImportCase& c = GetParam();
  ASSERT_EQ(::mkdir(root_.Join("kestavo").c_str(), 0700), 0);
  testutil::WriteFile(SharedFile(), c.content);
  auto store = MustLoad();
  auto [adopted, err] = store->ImportShared();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(adopted, c.adopted);
  if (c.adopted) {
    EXPECT_EQ(store->Current(), c.want);
    EXPECT_EQ(MustLoad()->Current(), c.want) << "the adopted sign-in is stored";
    EXPECT_EQ(testutil::ReadFile(AuthFile()).find(c.want.Token), std::string::npos);
  } else {
    EXPECT_FALSE(store->IsLoggedIn());
    EXPECT_FALSE(Exists(AuthFile()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedImport, ::testing::ValuesIn(kImportCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An account that is already stored is kept: ImportShared adopts nothing and reports no error.
TEST_F(SharedUser, StoredAccountWinsOverSharedOne) {
  ASSERT_FALSE(MustLoad()->SetCredentials(Account("local", "tok-local")));
  ASSERT_FALSE(MirrorShared(Account("other", "tok-other")));
  auto store = MustLoad();
  auto [adopted, err] = store->ImportShared();
  EXPECT_FALSE(adopted);
  EXPECT_FALSE(err);
  EXPECT_EQ(store->CurrentUser()->ID, "local");
}

// No shared file is no error, while a folder in its place is an error. When no roaming folder can
// be found, the path is empty and both import and mirror do nothing without error.
TEST_F(SharedUser, MissingUnreadableOrAbsentPath) {
  auto store = MustLoad();
  auto [adopted, err] = store->ImportShared();
  EXPECT_FALSE(adopted);
  EXPECT_FALSE(err) << "a missing shared file is no error";

  ASSERT_EQ(::mkdir(root_.Join("kestavo").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(SharedFile().c_str(), 0700), 0);
  std::tie(adopted, err) = store->ImportShared();
  EXPECT_FALSE(adopted);
  EXPECT_TRUE(err);

  testutil::EnvGuard noAppdata("APPDATA", "");
  testutil::EnvGuard noXdg("XDG_DATA_HOME", std::nullopt);
  testutil::EnvGuard noHome("HOME", "");
  EXPECT_EQ(sharedUserPath(), "");
  std::tie(adopted, err) = store->ImportShared();
  EXPECT_FALSE(adopted);
  EXPECT_FALSE(err);
  EXPECT_FALSE(MirrorShared(Account("u", "t")));
  EXPECT_FALSE(MirrorShared(std::nullopt));
}

TEST_F(SharedUser, MirrorWritesPlainFileForOtherApplications) {
  // Another application made the folder with loose bits.
  ASSERT_EQ(::mkdir(root_.Join("kestavo").c_str(), 0755), 0);
  ::chmod(root_.Join("kestavo").c_str(), 0755);
  Credentials c = Account("10086", "tok-shared");
  // Phone and refresh token stay out of the mirror. The file lists errno, uid as a string, email,
  // name and access_token in that order, and the loose folder is tightened to 0700 with the file
  // at 0600.
  c.User.Phone = "not shared";
  c.RefreshToken = "not shared either";
  ASSERT_FALSE(MirrorShared(c));
  EXPECT_EQ(testutil::ReadFile(SharedFile()), R"({
  "errno": 0,
  "uid": "10086",
  "email": "10086@example.com",
  "name": "Name 10086",
  "access_token": "tok-shared"
})");
  EXPECT_EQ(testutil::Mode(SharedFile()), 0600);
  EXPECT_EQ(testutil::Mode(root_.Join("kestavo")), 0700);

  // What was mirrored comes back through an import.
  auto store = MustLoad();
  EXPECT_TRUE(store->ImportShared().first);
  EXPECT_EQ(store->Current(), Account("10086", "tok-shared"));
}

// Mirroring makes the folder itself. Signing out removes the file, still succeeds when the file is
// gone, and fails when the path is a folder that cannot be removed.
TEST_F(SharedUser, MirrorCreatesFolderAndSignOutDeletes) {
  ASSERT_FALSE(MirrorShared(Account("u", "tok")));
  EXPECT_EQ(testutil::Mode(root_.Join("kestavo")), 0700);
  ASSERT_TRUE(Exists(SharedFile()));
  ASSERT_FALSE(MirrorShared(std::nullopt));
  EXPECT_FALSE(Exists(SharedFile()));
  EXPECT_FALSE(MirrorShared(std::nullopt)) << "sign-out without user.json succeeds";

  ASSERT_EQ(::mkdir(SharedFile().c_str(), 0700), 0);
  EXPECT_TRUE(MirrorShared(std::nullopt)) << "a path that cannot be removed is reported";
}

// APPDATA names a regular file, so the kestavo folder cannot be made under it and MirrorShared
// returns an error.
TEST_F(SharedUser, MirrorReportsFolderThatCannotBeMade) {
  testutil::EnvGuard appdata("APPDATA", root_.Join("file"));
  testutil::WriteFile(root_.Join("file"), "x");
  EXPECT_TRUE(MirrorShared(Account("u", "tok")));
}

}  // namespace
}  // namespace ovelis::auth
