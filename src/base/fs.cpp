#include "base/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ovelis::base {

Error MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Path("mkdir", dir, ENOTDIR);
  }
  std::size_t pos = 0;
  for (;;) {
    pos = dir.find('/', pos + 1);
    std::string cur = dir.substr(0, pos);
    if (!cur.empty() && ::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return Error::Path("mkdir", cur, errno);
    }
    if (pos == std::string::npos) break;
  }
  if (::stat(dir.c_str(), &st) != 0) return Error::Path("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::Path("mkdir", dir, ENOTDIR);
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view content, std::string_view what, unsigned mode) {
  std::string tmp = path + ".tmp";
  auto fail = [&](const char* op, int e) {
    return Error::Wrap(std::string("write tmp ") + std::string(what), Error::Path(op, tmp, e));
  };
  // Writers of the same name (two stores, two processes) share one ".tmp": each takes an exclusive
  // lock on it and truncates only after checking that the locked file is still the one named
  // ".tmp" (a writer that held the lock before may have renamed it into place meanwhile).
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail("open", errno);
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int e = errno;
      ::close(fd);
      return fail("lock", e);
    }
    struct stat held{}, named{};
    if (::fstat(fd, &held) == 0 && ::lstat(tmp.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      break;
    }
    ::close(fd);
    if (attempt >= 1000) return fail("lock", EAGAIN);
  }
  if (::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return fail("truncate", e);
  }
  ::fchmod(fd, mode);  // an older .tmp may have had looser bits
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::unlink(tmp.c_str());
      ::close(fd);
      return fail("write", e);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    return fail("sync", e);
  }
  // Renamed while the lock is still held, so no other writer truncates the file in between.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    std::string ctx = "rename " + tmp + " " + path;
    return Error::Wrap(std::string("rename ") + std::string(what), Error::Wrap(ctx, Error::FromErrno(e)));
  }
  ::close(fd);  // the data is already synced; a late close error changes nothing on disk
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Path("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::Path("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

}  // namespace ovelis::base
