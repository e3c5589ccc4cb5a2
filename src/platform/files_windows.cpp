/*
 * Implements the platform file layer on Win32 so that code written for POSIX behaves the same way.
 * File wraps one HANDLE for reads, writes, sync, truncation, locks and info, and free functions
 * work on paths. Every path is widened to UTF-16 before a wide API call. Failures become
 * std::error_code values taken from the thread's last error right after the call. fillInfo turns a
 * BY_HANDLE_FILE_INFORMATION into FileInfo for both File::Info and Stat, and fakes POSIX modes and
 * ownership.
 */
#include <algorithm>
#include <cwctype>

#include "platform/files.h"
#include "platform/win_util.h"

namespace ovelis::platform {

namespace {

using win::H;
using win::LastError;
using win::Widen;

// Opens share deletion as well, so a file can be renamed over or removed while another holds it
// open, as the rest of the service expects from POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::chrono::system_clock::time_point fromFileTime(FILETIME ft) {
  // 100 ns ticks since 1601-01-01; the system clock counts from 1970-01-01.
  const std::uint64_t ticks = (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::uint64_t k1970 = 116444736000000000ULL;
  // The subtraction is signed, so a time before 1970 gives a negative duration instead of wrapping
  // around; the 100 ns ticks are then converted to the clock's own period.
  const auto since = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
      static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(k1970));
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// The reparse bit is checked first and only when asked. So a directory junction reads as kSymlink
// for an lstat-like caller and as kDirectory otherwise; devices give kOther and everything else
// kRegular.
FileKind kindOf(DWORD attrs, bool reportLinks) {
  if (reportLinks && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return FileKind::kSymlink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kDirectory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return FileKind::kOther;
  return FileKind::kRegular;
}

// Permission bits are not how Windows guards a user's files (the profile's ACL does): report
// what the POSIX code would have set, so checks written for it pass.
void fillInfo(const BY_HANDLE_FILE_INFORMATION& fi, bool reportLinks, FileInfo& out) {
  out.kind = kindOf(fi.dwFileAttributes, reportLinks);
  // Directories get 0700, files with the read-only attribute get 0400, and all other files get
  // 0600.
  out.mode = out.kind == FileKind::kDirectory ? 0700 : ((fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0400 : 0600);
  out.ownedByUs = true;
  out.size = (std::uint64_t(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  out.modified = fromFileTime(fi.ftLastWriteTime);
  // The volume serial and the 64-bit file index together identify one file, in the way st_dev and
  // st_ino do.
  out.id = {fi.dwVolumeSerialNumber, (std::uint64_t(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow};
}

// Splits a 64-bit offset into the two DWORD halves that ReadFile and WriteFile take; offset
// 0x100000010 gives Offset 0x10 and OffsetHigh 1.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

// The end of a pipe's data reads as an error on Windows; for callers it is the end of the file.
bool endOfData(DWORD e) { return e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE; }

// Caps one request at 1 GiB so the DWORD cast at each ReadFile or WriteFile never truncates; a 5
// GiB write is issued as 1 GiB, and the looping callers send the rest.
std::size_t chunk(std::size_t n) { return std::min<std::size_t>(n, 1u << 30); }

// A handle on the path itself, for its attributes only.
HANDLE openForInfo(const std::string& path, bool followLinks) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened at all; when links are not followed,
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself rather than its target.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return ::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
}

}  // namespace

std::error_code File::Close() {
  if (h_ == kNoHandle) return {};
  // The handle is cleared before CloseHandle runs, so even a failed close leaves the File closed,
  // and a second Close returns success.
  return ::CloseHandle(H(std::exchange(h_, kNoHandle))) ? std::error_code() : LastError();
}

File File::Open(const std::string& path, const OpenOptions& o, std::error_code& ec) {
  DWORD access = 0;
  // Read access is also granted when neither read nor write is asked for, so default options open
  // for reading.
  if (o.read || !o.write) access |= GENERIC_READ;
  // Append asks for FILE_APPEND_DATA instead of full write access, so the system places every
  // write at the end of the file.
  if (o.write) access |= o.append ? (FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE) : GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  // Create with exclusive fails on an existing file, create with truncate empties or makes it,
  // create alone opens or makes it, and truncate alone empties an existing file. With none of
  // these the file must already exist; exclusive without create is ignored.
  if (o.create && o.exclusive) {
    disposition = CREATE_NEW;
  } else if (o.create && o.truncate) {
    disposition = CREATE_ALWAYS;
  } else if (o.create) {
    disposition = OPEN_ALWAYS;
  } else if (o.truncate) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  if (o.noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = ::CreateFileW(Widen(path).c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = LastError();
    return File();
  }
  // The handle is wrapped before the checks below, so their early returns hand back an empty File
  // rather than the raw handle.
  File f(win::N(h));
  BY_HANDLE_FILE_INFORMATION fi{};
  // When the attributes cannot be read, both checks are skipped and the open still succeeds.
  if (::GetFileInformationByHandle(h, &fi)) {
    // With noFollow the reparse point itself was opened, and refusing it mirrors O_NOFOLLOW
    // failing on a symlink.
    if (o.noFollow && (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      ec = win::Code(ERROR_CANT_ACCESS_FILE);
      return File();
    }
    // Backup semantics let folders open for reading; writing one is refused, as on POSIX.
    if (o.write && (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ec = win::Code(ERROR_ACCESS_DENIED);
      return File();
    }
  }
  ec.clear();
  return f;
}

namespace {

// One ReadFile at the handle's position or at `ov`'s offset; the end of the data reads as 0 bytes.
std::size_t readOnce(HANDLE h, void* buf, std::size_t n, OVERLAPPED* ov, std::error_code& ec) {
  DWORD got = 0;
  ec.clear();
  // A given OVERLAPPED makes the read positional; with null, the read uses the handle's own file
  // position.
  if (::ReadFile(h, buf, static_cast<DWORD>(chunk(n)), &got, ov)) return got;
  DWORD e = ::GetLastError();
  // End of data leaves ec clear and returns 0, so callers tell end of file from failure by ec
  // alone.
  if (!endOfData(e)) ec = win::Code(e);
  return 0;
}

}  // namespace

std::size_t File::Read(void* buf, std::size_t n, std::error_code& ec) { return readOnce(H(h_), buf, n, nullptr, ec); }

std::size_t File::ReadAt(void* buf, std::size_t n, std::uint64_t offset, std::error_code& ec) {
  OVERLAPPED ov = at(offset);
  return readOnce(H(h_), buf, n, &ov, ec);
}

std::size_t File::Write(const void* buf, std::size_t n, std::error_code& ec) {
  DWORD put = 0;
  // A successful call may still write fewer bytes than asked, at most one 1 GiB chunk, and
  // WriteAll and WriteAllAt loop over the rest.
  if (!::WriteFile(H(h_), buf, static_cast<DWORD>(chunk(n)), &put, nullptr)) {
    ec = LastError();
    return 0;
  }
  ec.clear();
  return put;
}

std::error_code File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    std::error_code ec;
    const std::size_t n = Write(data.data(), data.size(), ec);
    if (ec) return ec;
    // A zero-byte success would never shrink data, and the loop would spin for ever, so it ends as
    // a write fault.
    if (n == 0) return win::Code(ERROR_WRITE_FAULT);
    data.remove_prefix(n);
  }
  return {};
}

std::error_code File::WriteAllAt(std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    // A fresh OVERLAPPED on each pass carries the offset advanced by the previous write.
    OVERLAPPED ov = at(offset);
    DWORD put = 0;
    if (!::WriteFile(H(h_), data.data(), static_cast<DWORD>(chunk(data.size())), &put, &ov)) return LastError();
    if (put == 0) return win::Code(ERROR_WRITE_FAULT);
    data.remove_prefix(put);
    offset += put;
  }
  return {};
}

std::error_code File::Sync() { return ::FlushFileBuffers(H(h_)) ? std::error_code() : LastError(); }

std::error_code File::Truncate(std::uint64_t size) {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  // Sets the end of file to size, which shortens or extends the file.
  if (!::SetFileInformationByHandle(H(h_), FileEndOfFileInfo, &eof, sizeof eof)) return LastError();
  return {};
}

// Does nothing and succeeds, in line with the fixed modes that fillInfo reports.
std::error_code File::SetMode(unsigned) { return {}; }

std::error_code File::Info(FileInfo& out) const {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!::GetFileInformationByHandle(H(h_), &fi)) return LastError();
  // Links are not reported, since File::Open either followed the link or refused to open it.
  fillInfo(fi, false, out);
  return {};
}

std::error_code File::LockExclusive() {
  OVERLAPPED ov = at(0);
  // Locks the whole range from offset 0 to the largest 64-bit length, and waits until no other
  // handle holds any part of it.
  if (!::LockFileEx(H(h_), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) return LastError();
  return {};
}

// LockFileEx locks belong to the handle: a second open in this process conflicts as well.
File::ByteLock File::TryLockFirstByte(std::error_code& ec) {
  OVERLAPPED ov = at(0);
  // Locks only byte 0, and fails at once instead of waiting when another handle holds it.
  if (::LockFileEx(H(h_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    ec.clear();
    return ByteLock::kLocked;
  }
  DWORD e = ::GetLastError();
  ec = win::Code(e);
  // Contention gives kHeldElsewhere, with ec still set, so callers can tell it from a real
  // failure.
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return ByteLock::kHeldElsewhere;
  return ByteLock::kError;
}

void File::UnlockFirstByte() {
  // Unlocks the same one-byte range at offset 0 that TryLockFirstByte locked; the result is not
  // reported.
  OVERLAPPED ov = at(0);
  ::UnlockFileEx(H(h_), 0, 1, 0, &ov);
}

std::error_code Stat(const std::string& path, FileInfo& out, bool followLinks) {
  HANDLE h = openForInfo(path, followLinks);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  BY_HANDLE_FILE_INFORMATION fi{};
  std::error_code ec;
  if (::GetFileInformationByHandle(h, &fi)) {
    // When links are not followed, the link itself was opened, so its reparse attribute is
    // reported as kSymlink, as lstat would.
    fillInfo(fi, !followLinks, out);
  } else {
    ec = LastError();
  }
  ::CloseHandle(h);
  return ec;
}

// True for any path whose attributes can be read, whether file or directory.
bool Exists(const std::string& path) { return ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::error_code MakeDir(const std::string& path, unsigned) {
  // The mode is ignored, and the new folder gets default security.
  return ::CreateDirectoryW(Widen(path).c_str(), nullptr) ? std::error_code() : LastError();
}

std::error_code SetMode(const std::string& path, unsigned) {
  // Changes nothing, and returns an error only when the path cannot be found.
  return Exists(path) ? std::error_code() : LastError();
}

std::error_code Remove(const std::string& path) {
  return ::DeleteFileW(Widen(path).c_str()) ? std::error_code() : LastError();
}

std::error_code Rename(const std::string& from, const std::string& to) {
  const std::wstring wfrom = Widen(from), wto = Widen(to);
  // Another program reading the target without sharing deletion (an editor, a virus scanner)
  // blocks replacing it for a moment: a few tries, each after a short wait.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    DWORD e = ::GetLastError();
    // Only access and sharing errors are retried, at most 20 times after the first try, so a held
    // target costs about 200 ms of 10 ms waits before the error is returned.
    if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt >= 20) return win::Code(e);
    DWORD attrs = ::GetFileAttributesW(wto.c_str());
    // An existing directory target cannot be replaced, so waiting would not help, and the error
    // returns at once.
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return win::Code(e);
    ::Sleep(10);
  }
}

std::error_code RenameNoReplace(const std::string& from, const std::string& to) {
  // Flag 0 makes the move fail when the target already exists.
  return ::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), 0) ? std::error_code() : LastError();
}

std::error_code HardLink(const std::string& from, const std::string& to) {
  // CreateHardLinkW takes the new name first and the existing file second, which is why the
  // arguments are swapped.
  return ::CreateHardLinkW(Widen(to).c_str(), Widen(from).c_str(), nullptr) ? std::error_code() : LastError();
}

// What CreateProcess runs without a shell.
bool IsExecutable(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(Widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // Finds the last dot or separator, and only a dot there marks an extension, so "C:\a.b\tool" has
  // none and is rejected.
  auto dot = path.find_last_of("./\\");
  if (dot == std::string::npos || path[dot] != '.') return false;
  std::string ext = path.substr(dot);
  // The extension is compared without regard to case: "Tool.EXE" gives ".exe" and passes.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".exe" || ext == ".com";
}

std::string RealPath(const std::string& path, std::error_code& ec) {
  HANDLE h = openForInfo(path, true);
  if (h == INVALID_HANDLE_VALUE) {
    ec = LastError();
    return "";
  }
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) {
      ec = LastError();
      ::CloseHandle(h);
      return "";
    }
    // A return below the buffer size is the name's length without its terminator; otherwise it is
    // the size needed. With a 260 buffer and a 300-character path, n is 301, the buffer grows to
    // 302, and the next call returns 300.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  ::CloseHandle(h);
  // "\\?\C:\x" for a drive path, "\\?\UNC\server\share" for a network one.
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    // Drops the 8-character "\\?\UNC\" prefix and puts back two leading backslashes, so
    // "\\?\UNC\srv\share" becomes "\\srv\share".
    buf = L"\\\\" + buf.substr(8);
  } else if (buf.rfind(L"\\\\?\\", 0) == 0) {
    // Drops the 4-character "\\?\" prefix, which leaves a plain drive path such as "C:\x".
    buf = buf.substr(4);
  }
  ec.clear();
  return win::Narrow(buf);
}

std::error_code ListDir(const std::string& path, std::vector<DirEntry>& out) {
  std::wstring pattern = Widen(path);
  // Adds a separator only when one is missing, so "dir" and "dir\" both search "dir\*"; an empty
  // path searches "*" in the current directory.
  if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    // A search that matches nothing is an empty listing, not an error.
    return e == ERROR_FILE_NOT_FOUND ? std::error_code() : win::Code(e);
  }
  do {
    std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    // Entries are appended without clearing out, and reparse points are listed as kSymlink.
    out.push_back({win::Narrow(name), kindOf(fd.dwFileAttributes, true)});
  } while (::FindNextFileW(h, &fd));
  DWORD e = ::GetLastError();
  ::FindClose(h);
  // The loop ends on any FindNextFileW failure, and only ERROR_NO_MORE_FILES means the listing is
  // complete.
  return e == ERROR_NO_MORE_FILES ? std::error_code() : win::Code(e);
}

}  // namespace ovelis::platform
