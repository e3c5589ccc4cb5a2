// Files and folders as the service uses them. Paths are UTF-8; every error is a system_category
// code (errno here, GetLastError on Windows), so callers can keep their own message texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace ovelis::platform {

// A descriptor or handle, opaque above this module.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

struct OpenOptions {
  bool read = false;
  bool write = false;
  bool create = false;
  bool exclusive = false;  // with create: fail when the name exists
  bool truncate = false;
  bool append = false;
  bool noFollow = false;  // a symlink at the last component is refused
  bool nonBlocking = false;  // a FIFO or device never stalls the open or a read
  unsigned mode = 0600;   // permission bits of a file this creates
};

enum class FileKind { kUnknown, kOther, kRegular, kDirectory, kSymlink };

// The same file through two names or two opens.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

struct FileInfo {
  FileKind kind = FileKind::kOther;
  unsigned mode = 0;        // permission bits
  bool ownedByUs = false;   // owned by the user this process runs as
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  FileId id;
};

class File {
 public:
  File() = default;
  explicit File(NativeHandle h) : h_(h) {}
  File(File&& o) noexcept : h_(std::exchange(o.h_, kNoHandle)) {}
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      Close();
      h_ = std::exchange(o.h_, kNoHandle);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  static File Open(const std::string& path, const OpenOptions& opts, std::error_code& ec);

  bool IsOpen() const { return h_ != kNoHandle; }
  NativeHandle Native() const { return h_; }
  NativeHandle Release() { return std::exchange(h_, kNoHandle); }
  // The handle is gone either way; most callers synced before and drop the error.
  std::error_code Close();

  // Reads up to n bytes; 0 at the end. Interrupted calls are retried.
  std::size_t Read(void* buf, std::size_t n, std::error_code& ec);
  std::size_t ReadAt(void* buf, std::size_t n, std::uint64_t offset, std::error_code& ec);
  // One write (retried when interrupted); may write less than n.
  std::size_t Write(const void* buf, std::size_t n, std::error_code& ec);
  // Writes all of data (retrying short and interrupted writes).
  std::error_code WriteAll(std::string_view data);
  std::error_code WriteAllAt(std::string_view data, std::uint64_t offset);
  std::error_code Sync();
  std::error_code Truncate(std::uint64_t size);
  std::error_code SetMode(unsigned mode);
  std::error_code Info(FileInfo& out) const;

  // Waits for an exclusive lock of the whole file, shared with no other open of it; released on close.
  std::error_code LockExclusive();

  // The single-instance lock: byte 0, held by this open alone (a second open of the same file in
  // this process is refused as well). kHeldElsewhere when another open holds it.
  enum class ByteLock { kLocked, kHeldElsewhere, kError };
  ByteLock TryLockFirstByte(std::error_code& ec);
  void UnlockFirstByte();

 private:
  NativeHandle h_ = kNoHandle;
};

// Information about path; with followLinks false a symlink is reported as one.
std::error_code Stat(const std::string& path, FileInfo& out, bool followLinks = true);
bool Exists(const std::string& path);

// One folder (not its parents); an existing one is errc::file_exists.
std::error_code MakeDir(const std::string& path, unsigned mode = 0700);
std::error_code SetMode(const std::string& path, unsigned mode);
std::error_code Remove(const std::string& path);
// Replaces `to` at once when it exists: readers see the old or the new file.
std::error_code Rename(const std::string& from, const std::string& to);
// Fails with errc::file_exists instead of replacing `to`; no moment without either name.
std::error_code RenameNoReplace(const std::string& from, const std::string& to);
// A second name for the file; errc::file_exists when `to` is taken.
std::error_code HardLink(const std::string& from, const std::string& to);
// An executable regular file.
bool IsExecutable(const std::string& path);
// The canonical absolute path (links resolved); empty with ec set when it cannot be.
std::string RealPath(const std::string& path, std::error_code& ec);

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::kUnknown;  // of the entry itself (a symlink is kSymlink); kUnknown when it vanished
};
// The entries of a folder, without "." and "..", in no particular order.
std::error_code ListDir(const std::string& path, std::vector<DirEntry>& out);

}  // namespace ovelis::platform
