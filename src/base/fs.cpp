#include "base/fs.h"

#include <fcntl.h>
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
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail("open", errno);
  ::fchmod(fd, mode);  // an older .tmp may have had looser bits
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("write", e);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("sync", e);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("close", e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    std::string ctx = "rename " + tmp + " " + path;
    return Error::Wrap(std::string("rename ") + std::string(what), Error::Wrap(ctx, Error::FromErrno(e)));
  }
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
