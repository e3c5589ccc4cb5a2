/*
 * Takes the single-instance lock by locking the first byte of the lock file in the data folder,
 * retrying until a deadline. It then records the holder's process id in that file, where LockedPID
 * reads it back. A Lock owns the open file; releasing it, destroying it or move-assigning over it
 * unlocks and closes the file.
 */
#include "lifecycle/lock.h"

#include <string_view>
#include <thread>

#include "base/fs.h"
#include "lifecycle/paths.h"
#include "platform/process.h"

namespace ovelis::lifecycle {

const base::Error ErrAnotherInstance = base::Error::New("another helper instance is already running");

// The current lock is released first, so move-assigning over a held lock does not leave its byte
// locked.
Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    Release();
    f_ = std::move(o.f_);
    Degraded = std::move(o.Degraded);
  }
  return *this;
}

void Lock::Release() {
  if (!f_.IsOpen()) return;
  f_.UnlockFirstByte();
  f_.Close();
}

base::Result<Lock> AcquireLock(const std::string& dataDir, std::chrono::milliseconds wait) {
  std::string path = base::JoinPath(dataDir, kLockFile);
  platform::OpenOptions opts;
  opts.read = opts.write = opts.create = opts.noFollow = true;
  opts.mode = 0600;
  std::error_code ec;
  platform::File f = platform::File::Open(path, opts, ec);
  if (ec) return base::Error::Wrap("open lock", base::Error::Path("open", path, ec));

  auto deadline = std::chrono::steady_clock::now() + wait;
  platform::File::ByteLock r;
  for (;;) {
    r = f.TryLockFirstByte(ec);
    if (r != platform::File::ByteLock::kHeldElsewhere) break;
    // The deadline is checked after each try, so a zero wait still makes exactly one attempt.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  if (r == platform::File::ByteLock::kHeldElsewhere) return ErrAnotherInstance;
  Lock lock;
  // A lock that failed for a reason other than another holder still yields a Lock with the file
  // open, and Degraded says why.
  if (r == platform::File::ByteLock::kError) {
    lock.Degraded = base::Error::Wrap("lock " + path, base::Error::FromCode(ec));
  }
  if (!f.Truncate(0)) {
    std::string pid = std::to_string(platform::CurrentProcessId());
    if (!f.WriteAllAt(pid, 0)) (void)f.Sync();
  }
  lock.f_ = std::move(f);
  return lock;
}

std::pair<int, bool> LockedPID(const std::string& dataDir) {
  auto content = base::ReadFile(base::JoinPath(dataDir, kLockFile));
  if (!content.Ok()) return {0, false};
  std::string_view s = content.value;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // Text longer than ten characters is rejected before parsing, which also keeps v far from
  // overflowing.
  if (s.empty() || s.size() > 10) return {0, false};
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return {0, false};
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return {0, false};
    v = v * 10 + (s[i] - '0');
  }
  if (s[0] == '-') v = -v;
  // A sign is accepted, but only values 1..2147483647 count as found, so "-5" and "0" are not.
  if (v <= 0 || v > 0x7fffffff) return {0, false};
  return {static_cast<int>(v), true};
}

}  // namespace ovelis::lifecycle
