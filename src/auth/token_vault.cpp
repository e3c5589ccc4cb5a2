/*
 * Turns token values into prefixed stored text and back, using the first scheme that works here:
 * the system's per-user protection, then a Secret Service entry, then AES-GCM with a key file
 * created on first use. Protect picks the scheme; Unprotect goes by the prefix alone, so a value
 * opens wherever its scheme still works. Every Secret Service call runs through runBounded on a
 * detached thread and is given up after the configured limit. The probe result is shared state
 * under mu_: worked out once per vault, and set to unavailable when a store fails, so later saves
 * go straight to the key file.
 */
#include "auth/token_vault.h"

#include <condition_variable>
#include <functional>
#include <thread>

#include "base/base64.h"
#include "base/fs.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "platform/random.h"

#ifdef OVELIS_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace ovelis::auth {

namespace {

// Unprotect matches these prefixes exactly; a stored value that starts with none of them is
// returned as it stands.
constexpr std::string_view kSecretPrefix = "ovelis-secret:v1:";
constexpr std::string_view kAesPrefix = "ovelis-aesgcm:v1:";
constexpr std::string_view kUserPrefix = "ovelis-dpapi:v1:";
constexpr char kKeyFile[] = "token.key";
constexpr std::size_t kKeyBytes = platform::kAesGcmKeyBytes, kNonceBytes = platform::kAesGcmNonceBytes,
                      kTagBytes = platform::kAesGcmTagBytes;

std::string envVar(const char* name) { return platform::GetEnv(name); }

// Writes each byte as its high nibble, then its low one, in lowercase, so n bytes become 2n
// characters; e.g. byte 0xA7 becomes "a7".
std::string toHex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Accepts both cases and rejects an odd length or any non-hex character; e.g. "A7" gives the byte
// 167. `out` is cleared first, so on failure it may hold a partial result.
bool fromHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// A nonzero return from the platform source counts as failure.
base::Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (platform::RandomBytes(out.data(), n)) return base::Error::New("random source failed");
  return out;
}

// An empty input is rejected here, so a prefix followed by nothing counts as malformed.
bool unbase64(std::string_view in, std::string& out) { return !in.empty() && base::DecodeBase64(in, out); }

#ifdef OVELIS_HAVE_LIBSECRET

// A static schema with one string attribute, "handle"; the entry with a null name ends the
// attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.ovelis.Helper.Token",
      SECRET_SCHEMA_NONE,
      {{"handle", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// One Secret Service call on its own thread: libsecret's calls block, and a session bus that
// accepts a connection but never answers would otherwise hold the caller for good.
struct secretCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Handed to the libsecret call so runBounded can abort it; released when the last owner of the
  // call drops it.
  GCancellable* cancel = g_cancellable_new();
  bool ok = false;
  std::string value;
  std::string err;
  ~secretCall() { g_object_unref(cancel); }
};

// Waits up to `limit`, then cancels and waits up to 500 ms more. The result is either the finished
// call or, if even that runs out, a separate call object that carries only the timeout error.
std::shared_ptr<secretCall> runBounded(std::function<void(secretCall&)> fn, std::chrono::milliseconds limit) {
  auto call = std::make_shared<secretCall>();
  // The thread holds its own reference to `call`, so the state stays valid if the caller returns
  // first.
  std::thread([call, fn = std::move(fn)] {
    fn(*call);
    std::lock_guard lock(call->mu);
    call->done = true;
    call->cv.notify_all();
  }).detach();
  std::unique_lock lock(call->mu);
  if (!call->cv.wait_for(lock, limit, [&] { return call->done; })) {
    g_cancellable_cancel(call->cancel);
    // Cancellation normally ends the call at once; past this the thread is left to finish alone.
    if (!call->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return call->done; })) {
      auto timedOut = std::make_shared<secretCall>();
      timedOut->err = "secret service did not answer in time";
      return timedOut;
    }
    // The call ended only after cancellation; a failure that left no message is reported as a
    // timeout.
    if (!call->ok && call->err.empty()) call->err = "secret service did not answer in time";
  }
  return call;
}

// Copies the GError's message, or `fallback` when there is none, then frees the error, so callers
// must not touch `e` afterwards.
void takeError(secretCall& c, GError* e, const char* fallback) {
  c.err = e && e->message ? e->message : fallback;
  if (e) g_error_free(e);
}

#endif

}  // namespace

// The first non-empty of $OVELIS_KEY_DIR, $XDG_CONFIG_HOME/ovelis and $HOME/.config/ovelis; if all
// three are empty, keyDir stays empty and key() fails.
VaultOptions DefaultVaultOptions() {
  VaultOptions o;
  if (auto d = envVar("OVELIS_KEY_DIR"); !d.empty()) {
    o.keyDir = d;
  } else if (auto x = envVar("XDG_CONFIG_HOME"); !x.empty()) {
    o.keyDir = base::JoinPath(x, "ovelis");
  } else if (auto h = envVar("HOME"); !h.empty()) {
    o.keyDir = base::JoinPath(h, ".config/ovelis");
  }
#ifdef OVELIS_HAVE_LIBSECRET
  o.secretService = !envVar("DBUS_SESSION_BUS_ADDRESS").empty();
#endif
  return o;
}

TokenVault::TokenVault(VaultOptions opts) : opts_(std::move(opts)) {}
TokenVault::~TokenVault() = default;

// Empty when there is no key folder, which key() reports as an error.
std::string TokenVault::KeyPath() const { return opts_.keyDir.empty() ? "" : base::JoinPath(opts_.keyDir, kKeyFile); }

bool TokenVault::SecretServiceAvailable() {
  std::lock_guard lock(mu_);
  // mu_ is held for the whole probe, so concurrent callers wait for the one probe instead of
  // starting their own.
  if (probed_) return available_;
  probed_ = true;
#ifdef OVELIS_HAVE_LIBSECRET
  if (opts_.secretService) {
    // libsecret keeps one service proxy per process; a proxy left from a bus that has since gone
    // away would fail every call, so each vault starts from a fresh one.
    secret_service_disconnect();
    auto call = runBounded(
        [](secretCall& c) {
          GError* e = nullptr;
          SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c.cancel, &e);
          if (svc) {
            c.ok = true;
            g_object_unref(svc);
          } else {
            takeError(c, e, "secret service unavailable");
          }
        },
        opts_.secretServiceLimit);
    // Without the build option or with secretService off, available_ keeps its initial false.
    available_ = call->ok;
  }
#endif
  return available_;
}

base::Result<std::string> TokenVault::key(bool create) {
  std::string path = KeyPath();
  if (path.empty()) return base::Error::New("no folder for the token key");
  // Three tries cover losing the creation race: when the link finds the file already there, the
  // next pass reads the winner's key.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto data = base::ReadFile(path);
    if (!data.err) {
      std::string raw;
      std::string_view text = data.value;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      // The key must decode to exactly kKeyBytes; a wrong length is malformed rather than being
      // cut or padded.
      if (!fromHex(text, raw) || raw.size() != kKeyBytes) return base::Error::New("token key " + path + ": malformed");
      return raw;
    }
    // Only a missing file with `create` set goes on to creation; any other read error, or a
    // missing key when opening, is returned.
    if (!data.err.Is(std::errc::no_such_file_or_directory) || !create) return base::Error::Wrap("token key", data.err);
    if (auto err = base::MkdirAll(opts_.keyDir)) return base::Error::Wrap("token key", err);
    auto fresh = randomBytes(kKeyBytes);
    if (fresh.err) return fresh.err;
    std::string hex = toHex(reinterpret_cast<const unsigned char*>(fresh.value.data()), fresh.value.size());
    // Written whole under a private name, then linked into place: a second process creating the
    // key at the same moment either wins or reads the winner's complete key.
    std::string tmp = path + "." + std::to_string(platform::CurrentProcessId()) + "." + hex.substr(0, 8) + ".new";
    platform::OpenOptions opts;
    // exclusive fails if the temporary name already exists and noFollow refuses a symlink there;
    // mode 0600 leaves the file to its owner.
    opts.write = opts.create = opts.exclusive = opts.noFollow = true;
    opts.mode = 0600;
    std::error_code ec;
    platform::File f = platform::File::Open(tmp, opts, ec);
    if (ec) return base::Error::Wrap("token key", base::Error::Path("open", tmp, ec));
    ec = f.WriteAll(hex);
    if (!ec) ec = f.Sync();
    f.Close();
    if (ec) {
      platform::Remove(tmp);
      return base::Error::Wrap("token key", base::Error::Path("write", tmp, ec));
    }
    // The temporary name is removed whatever the link gives, since after success the key lives
    // under `path`.
    ec = platform::HardLink(tmp, path);
    platform::Remove(tmp);
    if (!ec) return fresh.value;
    if (ec != std::errc::file_exists) return base::Error::Wrap("token key", base::Error::Path("link", path, ec));
  }
  return base::Error::New("token key " + path + ": could not be created");
}

// The field is passed as associated data, so a value sealed for "token" fails to open as
// "refreshToken". The stored form is the prefix plus base64 of the nonce followed by what
// AesGcmSeal wrote.
base::Result<std::string> TokenVault::sealAesGcm(std::string_view field, std::string_view plain) {
  auto k = key(true);
  if (k.err) return k.err;
  auto nonce = randomBytes(kNonceBytes);
  if (nonce.err) return nonce.err;
  std::string sealed;
  auto ec = platform::AesGcmSeal(k.value, nonce.value, field, plain, sealed);
  // The key copy is wiped before the result is checked, so both paths leave no key in this string.
  platform::Wipe(k.value);
  if (ec) return base::Error::New("encrypt token failed");
  return std::string(kAesPrefix) + base::EncodeBase64(nonce.value + sealed);
}

base::Result<std::string> TokenVault::openAesGcm(std::string_view field, std::string_view body) {
  std::string raw;
  // Anything shorter than a nonce plus a tag cannot hold a valid seal and is rejected before the
  // key file is read.
  if (!unbase64(body, raw) || raw.size() < kNonceBytes + kTagBytes) return base::Error::New("protected token malformed");
  // Opening never creates a key: a missing key file fails here.
  auto k = key(false);
  if (k.err) return k.err;
  std::string_view all = raw;
  std::string plain;
  auto ec = platform::AesGcmOpen(k.value, all.substr(0, kNonceBytes), field, all.substr(kNonceBytes), plain);
  platform::Wipe(k.value);
  if (ec) return base::Error::New("protected token does not open with this user's key");
  return plain;
}

// The field goes in as extra entropy, binding the value to its field as the AES path does.
base::Result<std::string> TokenVault::sealForUser(std::string_view field, std::string_view plain) {
  std::string sealed;
  if (auto ec = platform::ProtectForUser(plain, field, sealed)) {
    return base::Error::New("protect token failed: " + ec.message());
  }
  return std::string(kUserPrefix) + base::EncodeBase64(sealed);
}

base::Result<std::string> TokenVault::openForUser(std::string_view field, std::string_view body) {
  std::string raw;
  if (!unbase64(body, raw)) return base::Error::New("protected token malformed");
  std::string plain;
  // Fails both where the platform has no user protection and where unprotecting returns an error.
  if (!platform::HasUserProtection() || platform::UnprotectForUser(raw, field, plain)) {
    return base::Error::New("protected token does not open for this user");
  }
  return plain;
}

base::Result<std::string> TokenVault::Protect(std::string_view field, std::string_view plain,
                                              std::vector<std::string>& created) {
  // An empty value is stored as empty text, which Unprotect returns unchanged since it has no
  // prefix.
  if (plain.empty()) return std::string();
  // The system's own protection, where it has one, needs neither a keyring nor a key file.
  if (platform::HasUserProtection()) return sealForUser(field, plain);
#ifdef OVELIS_HAVE_LIBSECRET
  if (SecretServiceAvailable()) {
    auto rnd = randomBytes(16);
    if (rnd.err) return rnd.err;
    // 16 random bytes make a 32-character hex handle, the only link between the stored text and
    // the keyring entry.
    std::string handle = toHex(reinterpret_cast<const unsigned char*>(rnd.value.data()), rnd.value.size());
    std::string label = "Ovelis account " + std::string(field);
    // Copied so the detached thread owns its own copy, then wiped once runBounded returns.
    std::string secret(plain);
    auto call = runBounded(
        [handle, label, secret](secretCall& c) {
          GError* e = nullptr;
          if (secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), c.cancel, &e,
                                         "handle", handle.c_str(), nullptr)) {
            c.ok = true;
          } else {
            takeError(c, e, "secret service store failed");
          }
        },
        opts_.secretServiceLimit);
    platform::Wipe(secret);
    if (call->ok) {
      created.push_back(handle);
      return std::string(kSecretPrefix) + handle;
    }
    // A locked or unanswering keyring must not block sign-in: the key file takes over.
    std::lock_guard lock(mu_);
    // Marks the service unavailable for this vault, so later Protect calls skip the keyring and go
    // straight to the key file.
    available_ = false;
  }
#else
  (void)created;
#endif
  return sealAesGcm(field, plain);
}

base::Result<std::string> TokenVault::Unprotect(std::string_view field, std::string_view stored,
                                                std::vector<std::string>& referenced) {
  if (stored.substr(0, kAesPrefix.size()) == kAesPrefix) return openAesGcm(field, stored.substr(kAesPrefix.size()));
  if (stored.substr(0, kUserPrefix.size()) == kUserPrefix) return openForUser(field, stored.substr(kUserPrefix.size()));
  // A value with no known prefix is returned as it stands, as are empty values.
  if (stored.substr(0, kSecretPrefix.size()) != kSecretPrefix) return std::string(stored);
  std::string handle(stored.substr(kSecretPrefix.size()));
  // Recorded before the lookup, so the handle counts as referenced even when the lookup fails.
  referenced.push_back(handle);
#ifdef OVELIS_HAVE_LIBSECRET
  if (!SecretServiceAvailable()) return base::Error::New("secret service unavailable");
  auto call = runBounded(
      [handle](secretCall& c) {
        GError* e = nullptr;
        gchar* pw = secret_password_lookup_sync(schema(), c.cancel, &e, "handle", handle.c_str(), nullptr);
        if (pw) {
          c.value = pw;
          c.ok = true;
          secret_password_free(pw);
        } else if (e) {
          takeError(c, e, "secret service lookup failed");
        } else {
          c.err = "token not found in the secret service";
        }
      },
      opts_.secretServiceLimit);
  // Failures include a timeout, a service error or no entry under the handle.
  if (!call->ok) return base::Error::New(call->err);
  std::string value = std::move(call->value);
  platform::Wipe(call->value);
  return value;
#else
  return base::Error::New("secret service unavailable");
#endif
}

void TokenVault::Forget(const std::vector<std::string>& handles) {
#ifdef OVELIS_HAVE_LIBSECRET
  // Nothing is done when there are no handles or the service is unavailable.
  if (handles.empty() || !SecretServiceAvailable()) return;
  for (const auto& handle : handles) {
    // Each clear waits at most the configured limit; its outcome is thrown away.
    runBounded(
        [handle](secretCall& c) {
          GError* e = nullptr;
          secret_password_clear_sync(schema(), c.cancel, &e, "handle", handle.c_str(), nullptr);
          if (e) g_error_free(e);
          c.ok = true;
        },
        opts_.secretServiceLimit);
  }
#else
  (void)handles;
#endif
}

}  // namespace ovelis::auth
