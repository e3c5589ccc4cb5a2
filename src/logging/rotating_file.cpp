/*
 * Writes log records to one file capped at a set size, keeping a single rotated generation. New
 * creates the folder, opens the file for appending and records its current size. WriteBytes
 * rotates before any write that would pass the cap, then loops until all bytes are written and
 * adds them to the running size. Every change happens under mu_, so rotate runs only inside
 * WriteBytes.
 */
#include "logging/rotating_file.h"

#include "base/fs.h"

namespace ovelis::logging {

const base::Error ErrInvalidFile = base::Error::New("invalid argument");


namespace {

// Truncate is used only right after the old file has been renamed away; otherwise records are
// appended to what is already there.
platform::File openLog(const std::string& path, bool truncate, std::error_code& ec) {
  platform::OpenOptions opts;
  opts.write = opts.create = true;
  opts.append = !truncate;
  opts.truncate = truncate;
  opts.mode = 0600;
  return platform::File::Open(path, opts, ec);
}

// The folder part of a UTF-8 path, split by hand: std::filesystem reads a narrow string in the
// ANSI code page on Windows.
std::string parentDir(const std::string& path) {
  auto pos = path.find_last_of(base::kSeparators);
  if (pos == std::string::npos) return "";
  // A separator at index 0 keeps the root, so "/x.log" gives "/" rather than an empty folder.
  return pos == 0 ? path.substr(0, 1) : path.substr(0, pos);
}

}  // namespace

base::Result<std::shared_ptr<RotatingFile>> RotatingFile::New(std::string path, std::int64_t max) {
  std::string dir = parentDir(path);
  if (auto err = base::MkdirAll(dir)) return err;
  std::error_code ec;
  platform::File f = openLog(path, false, ec);
  if (ec) return base::Error::Path("open", path, ec);
  std::int64_t size = 0;
  // Info returns false on success; if it fails, the running size starts at 0.
  if (platform::FileInfo st; !f.Info(st)) size = static_cast<std::int64_t>(st.size);
  return std::shared_ptr<RotatingFile>(new RotatingFile(std::move(path), max, std::move(f), size));
}

RotatingFile::~RotatingFile() = default;

std::pair<std::int64_t, base::Error> RotatingFile::WriteBytes(std::string_view b) {
  std::lock_guard<std::mutex> l(mu_);
  // A max of 0 or less turns rotation off. Example: with max 100 and size 90, a 20-byte line gives
  // 110 > 100, so the file rotates first and the line starts the new file.
  if (max_ > 0 && size_ + static_cast<std::int64_t>(b.size()) > max_) rotate();
  if (!f_.IsOpen()) return {0, ErrInvalidFile};
  std::int64_t written = 0;
  while (!b.empty()) {
    std::error_code ec;
    std::size_t n = f_.Write(b.data(), b.size(), ec);
    if (ec) {
      // Bytes written before the error still count, so the size stays close to the real file
      // length.
      size_ += written;
      return {written, base::Error::Path("write", path_, ec)};
    }
    written += static_cast<std::int64_t>(n);
    b.remove_prefix(n);
  }
  size_ += written;
  return {written, {}};
}

void RotatingFile::rotate() {
  f_.Close();
  std::string old = path_ + ".1";
  (void)platform::Rename(path_, old);
  std::error_code ec;
  f_ = openLog(path_, true, ec);
  // If truncating fails, the path is reopened for appending; if that also fails, f_ stays closed
  // and later writes return ErrInvalidFile.
  if (ec) f_ = openLog(path_, false, ec);
  size_ = 0;
}

base::Error RotatingFile::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (!f_.IsOpen()) return ErrInvalidFile;
  if (auto ec = f_.Close()) return base::Error::Path("close", path_, ec);
  return {};
}

std::int64_t RotatingFile::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return size_;
}

}  // namespace ovelis::logging
