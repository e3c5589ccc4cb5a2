/*
 * Keeps the signed-in credentials in memory behind a shared_mutex and in auth.json, passing both
 * tokens through the TokenVault before writing and after reading. SetCredentials goes through
 * setLocked and save, and the in-memory state and vault handles change only after the file has
 * been written. Load builds the Store and reads the file; a damaged file is renamed to .bak and
 * the store starts signed out instead of failing.
 */
#include "auth/store.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/fs.h"
#include "platform/files.h"

namespace ovelis::auth {

namespace {

constexpr const char* kTokenField = "token";
constexpr const char* kRefreshField = "refreshToken";

// nlohmann's own parse messages quote the bytes near the fault, which may be part of a token:
// only the position is kept.
base::Error parseError(const nlohmann::json::exception& e) {
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    return base::Error::New("invalid JSON near byte " + std::to_string(pe->byte));
  }
  return base::Error::New("invalid JSON");
}

}  // namespace

Store::Store(std::string path, VaultOptions vault, logging::Logger log)
    : path_(std::move(path)), vault_(std::move(vault)), log_(std::move(log)) {}

bool Store::IsLoggedIn() const {
  std::shared_lock lock(mu_);
  return current_.has_value();
}

std::optional<User> Store::CurrentUser() const {
  std::shared_lock lock(mu_);
  if (!current_) return std::nullopt;
  return current_->User;
}

std::optional<Credentials> Store::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

base::Error Store::save(const Credentials& c, std::vector<std::string>& created) {
  // Only the copy gets the protected token values; c keeps the plain ones, which setLocked makes
  // current.
  Credentials onDisk = c;
  // created collects the vault entries made along the way, so the caller can forget them if the
  // save fails.
  auto token = vault_.Protect(kTokenField, c.Token, created);
  if (token.err) return base::Error::Wrap("marshal auth", base::Error::Wrap("protect token", token.err));
  auto refresh = vault_.Protect(kRefreshField, c.RefreshToken, created);
  if (refresh.err) return base::Error::Wrap("marshal auth", base::Error::Wrap("protect token", refresh.err));
  onDisk.Token = std::move(token.value);
  onDisk.RefreshToken = std::move(refresh.value);
  std::string bytes;
  try {
    bytes = ToJSON(onDisk).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return base::Error::Wrap("marshal auth", base::Error::New("cannot encode credentials"));
  }
  return base::WriteFileAtomic(path_, bytes, "auth");
}

base::Error Store::SetCredentials(const Credentials& c) {
  std::unique_lock lock(mu_);
  return setLocked(c);
}

// The caller holds mu_ exclusively. The old handles are forgotten only after the new file, which
// no longer refers to them, is written and made current.
base::Error Store::setLocked(const Credentials& c) {
  std::vector<std::string> created;
  if (auto err = save(c, created)) {
    vault_.Forget(created);
    return err;
  }
  std::vector<std::string> old = std::move(handles_);
  handles_ = std::move(created);
  current_ = c;
  vault_.Forget(old);
  return {};
}

base::Error Store::Clear() {
  std::unique_lock lock(mu_);
  // When removal fails the store stays signed in and keeps its handles.
  if (auto ec = platform::Remove(path_); ec && ec != std::errc::no_such_file_or_directory) {
    return base::Error::Wrap("remove auth", base::Error::Path("remove", path_, ec));
  }
  current_.reset();
  vault_.Forget(handles_);
  handles_.clear();
  return {};
}

base::Result<std::shared_ptr<Store>> Load(const std::string& dataDir, logging::Logger log, VaultOptions vault) {
  log = log.With({{"component", "auth"}});
  auto store = std::make_shared<Store>(base::JoinPath(dataDir, kFileName), std::move(vault), log);
  // The store is not shared yet, so its fields are set below without taking mu_.
  const std::string& path = store->path_;
  auto data = base::ReadFile(path);
  if (data.err) {
    if (data.err.Is(std::errc::no_such_file_or_directory)) return store;
    return base::Error::Wrap("read auth", data.err);
  }
  auto setAside = [&](const base::Error& why) {
    std::string bak = path + ".bak";
    if (auto ec = platform::Rename(path, bak)) {
      // A failed rename is only logged; the store still starts signed out.
      log.Warn("set aside auth.json failed", {{"path", path}, {"err", base::Error::FromCode(ec)}});
    }
    log.Warn("auth.json unusable, starting signed out", {{"path", bak}, {"err", why}});
    return store;
  };
  nlohmann::json j;
  try {
    // This throwing parse is used so parseError can report the byte position.
    j = nlohmann::json::parse(data.value);
  } catch (const nlohmann::json::exception& e) {
    return setAside(parseError(e));
  }
  if (!j.is_object()) return setAside(base::Error::New("not a JSON object"));
  // An object with no credential key, such as {}, leaves the store signed out without setting the
  // file aside.
  if (!HasCredentialKeys(j)) return store;
  Credentials c = CredentialsFromJSON(j);
  std::vector<std::string> referenced;
  // referenced collects the vault entries the file refers to; they become handles_, so a later
  // SetCredentials or Clear forgets them.
  auto token = store->vault_.Unprotect(kTokenField, c.Token, referenced);
  if (token.err) return setAside(base::Error::Wrap("open token", token.err));
  auto refresh = store->vault_.Unprotect(kRefreshField, c.RefreshToken, referenced);
  if (refresh.err) return setAside(base::Error::Wrap("open refresh token", refresh.err));
  c.Token = std::move(token.value);
  c.RefreshToken = std::move(refresh.value);
  store->current_ = std::move(c);
  store->handles_ = std::move(referenced);
  return store;
}

}  // namespace ovelis::auth
