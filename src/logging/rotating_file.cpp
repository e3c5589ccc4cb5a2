#include "logging/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/fs.h"

namespace ovelis::logging {

const base::Error ErrInvalidFile = base::Error::New("invalid argument");


base::Result<std::shared_ptr<RotatingFile>> RotatingFile::New(std::string path, std::int64_t max) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto err = base::MkdirAll(dir)) return err;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::Path("open", path, errno);
  std::int64_t size = 0;
  struct stat st{};
  if (::fstat(fd, &st) == 0) size = st.st_size;
  return std::shared_ptr<RotatingFile>(new RotatingFile(std::move(path), max, fd, size));
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::pair<std::int64_t, base::Error> RotatingFile::WriteBytes(std::string_view b) {
  std::lock_guard<std::mutex> l(mu_);
  if (max_ > 0 && size_ + static_cast<std::int64_t>(b.size()) > max_) rotate();
  if (fd_ < 0) return {0, ErrInvalidFile};
  std::int64_t written = 0;
  while (!b.empty()) {
    ssize_t n = ::write(fd_, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      size_ += written;
      return {written, base::Error::Path("write", path_, e)};
    }
    written += n;
    b.remove_prefix(static_cast<std::size_t>(n));
  }
  size_ += written;
  return {written, {}};
}

void RotatingFile::rotate() {
  if (fd_ >= 0) ::close(fd_);
  std::string old = path_ + ".1";
  (void)::rename(path_.c_str(), old.c_str());
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  size_ = 0;
}

base::Error RotatingFile::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ < 0) return ErrInvalidFile;
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return base::Error::Path("close", path_, errno);
  return {};
}

std::int64_t RotatingFile::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return size_;
}

}  // namespace ovelis::logging
