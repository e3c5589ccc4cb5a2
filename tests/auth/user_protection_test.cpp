// Where the system protects data for its user (Windows), tokens are sealed by it: no key file,
// and nothing readable in auth.json.
#include <gtest/gtest.h>

#include "auth/store.h"
#include "auth/token_vault.h"
#include "testutil/testutil.h"

namespace ovelis::auth {
namespace {

// The field name given to Protect is bound into the sealed text, so the same text opened under
// "refreshToken" must fail; the handles vector is passed through both calls.
TEST(UserProtection, TokensAreSealedForThisUserAndBoundToTheirField) {
  TokenVault v(VaultOptions{});  // no key folder: the system's protection alone must serve
  std::vector<std::string> handles;
  auto sealed = v.Protect("token", "tok-WIN-1", handles);
  ASSERT_FALSE(sealed.err) << sealed.err.Text();
  // rfind with position 0 matches only at the start, so this checks the sealed text begins with
  // the prefix; the find below checks no piece of the token shows through.
  EXPECT_EQ(sealed.value.rfind("ovelis-dpapi:v1:", 0), 0u) << sealed.value;
  EXPECT_EQ(sealed.value.find("tok-WIN"), std::string::npos);
  auto opened = v.Unprotect("token", sealed.value, handles);
  ASSERT_FALSE(opened.err) << opened.err.Text();
  EXPECT_EQ(opened.value, "tok-WIN-1");

  std::string flipped = sealed.value;
  // Swaps 'A' and 'B' six characters from the end, so the copy always differs from the sealed text
  // by exactly one character.
  flipped[flipped.size() - 6] = flipped[flipped.size() - 6] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(v.Unprotect("refreshToken", sealed.value, handles).err) << "bound to its field";
  EXPECT_TRUE(v.Unprotect("token", flipped, handles).err) << "a changed byte";
  // Neither Protect nor Unprotect appended anything to handles.
  EXPECT_TRUE(handles.empty());
}

TEST(UserProtection, AuthFileHoldsNoTokenInTheClearAndReadsBack) {
  testutil::TempDir tmp;
  Credentials c;
  c.User.ID = "u-1";
  c.User.Email = "a@example.com";
  c.Token = "tok-SECRET-access";
  c.RefreshToken = "tok-SECRET-refresh";
  {
    // The store lives only inside this block, so it is gone before the file is read; the second
    // Load must recover both tokens from the file alone.
    auto store = Load(tmp.Path(), {}, VaultOptions{});
    ASSERT_TRUE(store.Ok()) << store.err.Text();
    ASSERT_FALSE(store.value->SetCredentials(c));
  }
  std::string file = testutil::ReadFile(tmp.Join(kFileName));
  EXPECT_EQ(file.find("tok-SECRET"), std::string::npos) << file;
  EXPECT_NE(file.find("ovelis-dpapi:v1:"), std::string::npos) << file;
  auto again = Load(tmp.Path(), {}, VaultOptions{});
  ASSERT_TRUE(again.Ok()) << again.err.Text();
  ASSERT_TRUE(again.value->Current());
  EXPECT_EQ(again.value->Current()->Token, c.Token);
  EXPECT_EQ(again.value->Current()->RefreshToken, c.RefreshToken);
}

}  // namespace
}  // namespace ovelis::auth
