/*
 * Finds kestavo/user.json under the roaming folder, writes it from the current sign-in, and
 * imports it into a Store that has nobody signed in. rawScanner gets a member's raw text from a
 * JSON object, so "uid" keeps its exact digits whether it was written as a number or a string, and
 * scalarString turns that text into a string. ImportShared reads the file without the store's lock
 * and takes the lock only to adopt the result, checking again that no sign-in happened in between.
 */
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "auth/store.h"
#include "base/fs.h"
#include "platform/process.h"
#include "base/json_fields.h"
#include "platform/files.h"

namespace ovelis::auth {

namespace {

constexpr char kSharedFolder[] = "kestavo";
constexpr char kSharedFile[] = "user.json";
constexpr std::string_view kSpace = " \t\r\n";

std::string env(const char* name) { return platform::GetEnv(name); }

// Example: " 12 \n" gives "12"; text made only of whitespace gives an empty view.
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Walks the top level of a JSON object that has already been checked to be valid, so it only
// has to find boundaries; nesting is skipped with a counter, not recursion.
class rawScanner {
 public:
  explicit rawScanner(std::string_view s) : s_(s) {}

  // Every member is scanned and found is overwritten, so the last duplicate wins:
  // {"uid":1,"uid":2} gives "2". An unexpected character returns whatever was found so far.
  std::optional<std::string> member(std::string_view key) {
    std::optional<std::string> found;
    space();
    if (!eat('{')) return found;
    for (;;) {
      space();
      if (i_ >= s_.size() || s_[i_] != '"') return found;
      std::size_t ks = i_;
      if (!skipString()) return found;
      std::string_view rawKey = s_.substr(ks, i_ - ks);
      space();
      if (!eat(':')) return found;
      space();
      std::size_t vs = i_;
      if (!skipValue()) return found;
      if (decodedKey(rawKey) == key) found = std::string(s_.substr(vs, i_ - vs));
      space();
      if (!eat(',')) return found;
    }
  }

 private:
  void space() {
    while (i_ < s_.size() && kSpace.find(s_[i_]) != std::string_view::npos) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool skipString() {
    // On entry i_ is at the opening quote. A backslash skips the next character, so \" does not
    // end the string, and a missing closing quote gives false.
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  bool skipValue() {
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') return skipString();
    // Strings inside a container are skipped whole, so brackets within them do not change depth.
    // The opening bracket brings depth to 1, and the bracket that brings it back to 0 ends the
    // value.
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      while (i_ < s_.size()) {
        char d = s_[i_];
        if (d == '"') {
          if (!skipString()) return false;
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) return true;
      }
      return false;
    }
    // Numbers, true, false and null run up to the next delimiter or whitespace.
    while (i_ < s_.size() && std::string_view(",}]").find(s_[i_]) == std::string_view::npos &&
           kSpace.find(s_[i_]) == std::string_view::npos) {
      ++i_;
    }
    return true;
  }
  static std::string decodedKey(std::string_view raw) {
    auto j = nlohmann::json::parse(raw, nullptr, false);
    // A key that does not decode to a string becomes empty and cannot match a non-empty key.
    return j.is_string() ? j.get<std::string>() : std::string();
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::string roamingDir() {
  // OVELIS_APPDATA stands in for APPDATA everywhere, as it does for the data folder.
  if (auto o = env("OVELIS_APPDATA"); !o.empty()) return o;
  if (auto a = env("APPDATA"); !a.empty()) return a;
  if (auto x = env("XDG_DATA_HOME"); !x.empty()) return x;
  if (auto h = env("HOME"); !h.empty()) return base::JoinPath(h, ".local/share");
  // An empty result means there is no shared path, and MirrorShared and ImportShared then do
  // nothing.
  return "";
}

std::string sharedDir() {
  std::string root = roamingDir();
  return root.empty() ? "" : base::JoinPath(root, kSharedFolder);
}

std::string sharedUserPath() {
  std::string dir = sharedDir();
  return dir.empty() ? "" : base::JoinPath(dir, kSharedFile);
}

std::optional<std::string> rawMember(std::string_view objectText, std::string_view key) {
  return rawScanner(objectText).member(key);
}

std::string scalarString(std::string_view raw) {
  std::string_view t = trim(raw);
  // Example: " 12345678901234567890 " comes back as the same digits, never rounded through a
  // double, and "\"ab\"" gives ab.
  if (t.empty() || t == "null") return "";
  auto j = nlohmann::json::parse(t, nullptr, false);
  if (j.is_string()) return j.get<std::string>();
  // Other values, such as numbers and true, are returned as their trimmed text.
  return std::string(t);
}

base::Error MirrorShared(const std::optional<Credentials>& c) {
  std::string path = sharedUserPath();
  if (path.empty()) return {};
  if (!c) {
    // A sign-out with no file present is not an error.
    if (auto ec = platform::Remove(path); ec && ec != std::errc::no_such_file_or_directory) {
      return base::Error::Path("remove", path, ec);
    }
    return {};
  }
  std::string dir = sharedDir();
  if (auto err = base::MkdirAll(dir)) return err;
  // The folder may predate us with looser bits; the file carries a live token.
  if (auto ec = platform::SetMode(dir, 0700)) return base::Error::Path("chmod", dir, ec);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The shared file uses its own key names and holds only these fields; the refresh token and the
  // expiry times are not written.
  j["errno"] = 0;
  j["uid"] = c->User.ID;
  j["email"] = c->User.Email;
  j["name"] = c->User.DisplayName;
  j["access_token"] = c->Token;
  std::string bytes;
  try {
    // The replace handler substitutes invalid UTF-8 instead of throwing; the catch covers any
    // other encoding failure.
    bytes = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return base::Error::New("marshal shared user: cannot encode credentials");
  }
  return base::WriteFileAtomic(path, bytes, "shared user");
}

std::pair<bool, base::Error> Store::ImportShared() {
  // The first value tells whether a sign-in was adopted. Already signed in, no path, no file, a
  // file that does not parse, or no token all give false with no error; only read failures other
  // than not-found are reported.
  if (IsLoggedIn()) return {false, {}};
  std::string path = sharedUserPath();
  if (path.empty()) return {false, {}};
  auto data = base::ReadFile(path);
  if (data.err) {
    if (data.err.Is(std::errc::no_such_file_or_directory)) return {false, {}};
    return {false, data.err};
  }
  auto j = nlohmann::json::parse(data.value, nullptr, false);
  if (!j.is_object()) return {false, {}};
  Credentials c;
  c.Token = base::StringMember(j, "access_token");
  if (c.Token.empty()) return {false, {}};
  // The raw text is used so a numeric uid keeps its exact digits; a missing uid gives "".
  c.User.ID = scalarString(rawMember(data.value, "uid").value_or(""));
  c.User.Email = base::StringMember(j, "email");
  c.User.DisplayName = base::StringMember(j, "name");
  std::unique_lock lock(mu_);
  if (current_) return {false, {}};  // a sign-in landed while the file was read
  // setLocked writes auth.json first, so a failed save leaves the store signed out.
  if (auto err = setLocked(c)) return {false, err};
  return {true, {}};
}

}  // namespace ovelis::auth
