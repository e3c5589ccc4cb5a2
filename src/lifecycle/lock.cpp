#include "lifecycle/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "base/fs.h"
#include "lifecycle/paths.h"

namespace ovelis::lifecycle {

const base::Error ErrAnotherInstance = base::Error::New("another helper instance is already running");

namespace {

enum class TryResult { kLocked, kHeldElsewhere, kError };

TryResult tryLockFile(int fd, int& err) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return TryResult::kLocked;
  err = errno;
  if (err == EAGAIN || err == EACCES) return TryResult::kHeldElsewhere;
  return TryResult::kError;
}

void unlockFile(int fd) {
  struct flock fl{};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    Release();
    f_ = o.f_;
    o.f_ = -1;
    Degraded = std::move(o.Degraded);
  }
  return *this;
}

void Lock::Release() {
  if (f_ < 0) return;
  unlockFile(f_);
  ::close(f_);
  f_ = -1;
}

base::Result<Lock> AcquireLock(const std::string& dataDir, std::chrono::milliseconds wait) {
  std::string path = base::JoinPath(dataDir, kLockFile);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error::Wrap("open lock", base::Error::Path("open", path, errno));

  auto deadline = std::chrono::steady_clock::now() + wait;
  int err = 0;
  TryResult r;
  for (;;) {
    r = tryLockFile(fd, err);
    if (r != TryResult::kHeldElsewhere) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  Lock lock;
  lock.f_ = fd;
  if (r == TryResult::kHeldElsewhere) {
    lock.f_ = -1;
    ::close(fd);
    return ErrAnotherInstance;
  }
  if (r == TryResult::kError) {
    lock.Degraded = base::Error::Wrap("lock " + path, base::Error::FromErrno(err));
  }
  if (::ftruncate(fd, 0) == 0) {
    std::string pid = std::to_string(::getpid());
    if (::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size())) ::fsync(fd);
  }
  return lock;
}

std::pair<int, bool> LockedPID(const std::string& dataDir) {
  auto content = base::ReadFile(base::JoinPath(dataDir, kLockFile));
  if (!content.Ok()) return {0, false};
  std::string_view s = content.value;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty() || s.size() > 10) return {0, false};
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return {0, false};
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return {0, false};
    v = v * 10 + (s[i] - '0');
  }
  if (s[0] == '-') v = -v;
  if (v <= 0 || v > 0x7fffffff) return {0, false};
  return {static_cast<int>(v), true};
}

}  // namespace ovelis::lifecycle
