/*
 * Linux forms of the file module. File wraps a descriptor that is closed on destruction or Close,
 * opened with O_CLOEXEC so an exec'd program does not inherit it. Its reads and writes go through
 * one helper that repeats interrupted calls, and errors come back as errno in system_category. The
 * path functions map straight onto the POSIX calls, with a hard-link fallback for no-replace
 * renames and unfollowed kinds for folder entries.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/files.h"

namespace ovelis::platform {

namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

int fdOf(NativeHandle h) { return static_cast<int>(h); }

// One read or write, repeated when a signal interrupts it before anything moved.
template <class Op>
std::size_t transfer(Op op, std::error_code& ec) {
  // A negative result with EINTR repeats the same call; any other error returns 0 with ec set, so
  // callers tell a 0 at the end from a failure by ec.
  for (;;) {
    ssize_t r = op();
    if (r >= 0) {
      ec.clear();
      return static_cast<std::size_t>(r);
    }
    if (errno == EINTR) continue;
    ec = lastError();
    return 0;
  }
}

FileKind kindOf(mode_t m) {
  if (S_ISREG(m)) return FileKind::kRegular;
  if (S_ISDIR(m)) return FileKind::kDirectory;
  if (S_ISLNK(m)) return FileKind::kSymlink;
  return FileKind::kOther;
}

void fillInfo(const struct stat& st, FileInfo& out) {
  out.kind = kindOf(st.st_mode);
  // 07777 keeps the permission bits together with setuid, setgid and sticky, and drops the
  // file-type bits.
  out.mode = st.st_mode & 07777;
  // Compared with the effective uid, so under setuid the owner check follows the effective user.
  out.ownedByUs = st.st_uid == ::geteuid();
  out.size = static_cast<std::uint64_t>(st.st_size);
  // Keeps the nanoseconds: 1.5 s past the epoch is seconds(1) plus nanoseconds(500000000), then
  // cast to the system clock's tick.
  out.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  out.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

std::error_code File::Close() {
  if (h_ == kNoHandle) return {};
  // The member is reset before close runs, so the handle is gone even when close reports an error.
  int rc = ::close(fdOf(std::exchange(h_, kNoHandle)));
  return rc == 0 ? std::error_code() : lastError();
}

std::size_t File::Write(const void* buf, std::size_t n, std::error_code& ec) {
  return transfer([&] { return ::write(fdOf(h_), buf, n); }, ec);
}

File File::Open(const std::string& path, const OpenOptions& o, std::error_code& ec) {
  // O_CLOEXEC keeps the descriptor out of programs this process execs.
  int flags = O_CLOEXEC;
  if (o.read && o.write) {
    flags |= O_RDWR;
  } else if (o.write) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (o.create) flags |= O_CREAT;
  // O_EXCL is added only together with create; exclusive alone has no effect.
  if (o.create && o.exclusive) flags |= O_EXCL;
  if (o.truncate) flags |= O_TRUNC;
  if (o.append) flags |= O_APPEND;
  if (o.noFollow) flags |= O_NOFOLLOW;
  // O_NOCTTY keeps a terminal opened this way from becoming the controlling terminal.
  if (o.nonBlocking) flags |= O_NONBLOCK | O_NOCTTY;
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(o.mode));
  if (fd < 0) {
    ec = lastError();
    return File();
  }
  ec.clear();
  return File(fd);
}

std::size_t File::Read(void* buf, std::size_t n, std::error_code& ec) {
  return transfer([&] { return ::read(fdOf(h_), buf, n); }, ec);
}

std::size_t File::ReadAt(void* buf, std::size_t n, std::uint64_t offset, std::error_code& ec) {
  return transfer([&] { return ::pread(fdOf(h_), buf, n, static_cast<off_t>(offset)); }, ec);
}

std::error_code File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    std::error_code ec;
    const std::size_t n = Write(data.data(), data.size(), ec);
    if (ec) return ec;
    // A zero-byte write of a nonempty buffer would loop forever, so it becomes EIO.
    if (n == 0) return {EIO, std::system_category()};
    data.remove_prefix(n);
  }
  return {};
}

std::error_code File::WriteAllAt(std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    std::error_code ec;
    const std::size_t n = transfer(
        [&] { return ::pwrite(fdOf(h_), data.data(), data.size(), static_cast<off_t>(offset)); }, ec);
    if (ec) return ec;
    if (n == 0) return {EIO, std::system_category()};
    data.remove_prefix(n);
    // pwrite leaves the file offset alone, so the position of the next chunk is kept here.
    offset += n;
  }
  return {};
}

std::error_code File::Sync() { return ::fsync(fdOf(h_)) == 0 ? std::error_code() : lastError(); }

std::error_code File::Truncate(std::uint64_t size) {
  return ::ftruncate(fdOf(h_), static_cast<off_t>(size)) == 0 ? std::error_code() : lastError();
}

std::error_code File::SetMode(unsigned mode) {
  return ::fchmod(fdOf(h_), static_cast<mode_t>(mode)) == 0 ? std::error_code() : lastError();
}

std::error_code File::Info(FileInfo& out) const {
  struct stat st{};
  if (::fstat(fdOf(h_), &st) != 0) return lastError();
  fillInfo(st, out);
  return {};
}

std::error_code File::LockExclusive() {
  int rc;
  // flock locks the open file description, so another open of the same file waits, even one in
  // this process; a signal restarts the wait.
  do rc = ::flock(fdOf(h_), LOCK_EX);
  while (rc != 0 && errno == EINTR);
  return rc == 0 ? std::error_code() : lastError();
}

// An open-file-description lock: unlike a classic POSIX lock it belongs to this open, so a second
// open in the same process conflicts too, and closing some other descriptor of the file keeps it.
File::ByteLock File::TryLockFirstByte(std::error_code& ec) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // F_OFD_SETLK does not wait: a conflicting lock fails at once.
  if (::fcntl(fdOf(h_), F_OFD_SETLK, &fl) == 0) {
    ec.clear();
    return ByteLock::kLocked;
  }
  ec = lastError();
  // Either EAGAIN or EACCES can report a conflicting lock, so both mean held elsewhere.
  if (errno == EAGAIN || errno == EACCES) return ByteLock::kHeldElsewhere;
  return ByteLock::kError;
}

void File::UnlockFirstByte() {
  struct flock fl{};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  ::fcntl(fdOf(h_), F_OFD_SETLK, &fl);
}

std::error_code Stat(const std::string& path, FileInfo& out, bool followLinks) {
  struct stat st{};
  // lstat reports a symlink itself, which fillInfo maps to kSymlink.
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return lastError();
  fillInfo(st, out);
  return {};
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::error_code MakeDir(const std::string& path, unsigned mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? std::error_code() : lastError();
}

std::error_code SetMode(const std::string& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? std::error_code() : lastError();
}

std::error_code Remove(const std::string& path) { return ::unlink(path.c_str()) == 0 ? std::error_code() : lastError(); }

std::error_code Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : lastError();
}

std::error_code RenameNoReplace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE fails with EEXIST when the target exists, and at no moment is neither name
  // present.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL or ENOSYS means the flag or the call is unsupported; other errors such as EEXIST are
  // returned as they are.
  if (errno != EINVAL && errno != ENOSYS) return lastError();
  // A file system without the flag: a hard link fails just the same when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) return lastError();
  ::unlink(from.c_str());
  return {};
}

std::error_code HardLink(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? std::error_code() : lastError();
}

bool IsExecutable(const std::string& path) {
  struct stat st{};
  // access checks X_OK as the real user, and the stat check rejects a directory, which access
  // alone would pass.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string RealPath(const std::string& path, std::error_code& ec) {
  std::unique_ptr<char, decltype(&std::free)> p(::realpath(path.c_str(), nullptr), &std::free);
  if (!p) {
    ec = lastError();
    return "";
  }
  ec.clear();
  return p.get();
}

std::error_code ListDir(const std::string& path, std::vector<DirEntry>& out) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return lastError();
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::move(name), FileKind::kUnknown};
    struct stat st{};
    // fstatat on the open folder with AT_SYMLINK_NOFOLLOW gives the entry's own kind; an entry
    // removed in the meantime stays kUnknown.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.kind = kindOf(st.st_mode);
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return {};
}

}  // namespace ovelis::platform
