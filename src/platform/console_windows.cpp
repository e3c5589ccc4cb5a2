/*
 * Windows forms of the standard-stream helpers. Handles come from GetStdHandle, and reads and
 * writes go through ReadFile and WriteFile at most 2^30 bytes a call. Readiness is found by kind
 * of handle: a socket by WSAPoll, a pipe by polling its available bytes, a console by waiting on
 * its handle, anything else as always ready.
 */
#include <algorithm>
#include <thread>

#include "platform/console.h"
#include "platform/win_util.h"

namespace ovelis::platform {

NativeHandle StdHandle(StdStream s) {
  DWORD which = s == StdStream::kIn ? STD_INPUT_HANDLE : s == StdStream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  HANDLE h = ::GetStdHandle(which);
  // A null or invalid handle from GetStdHandle, as in a process without that stream, becomes
  // kNoHandle.
  return h && h != INVALID_HANDLE_VALUE ? win::N(h) : kNoHandle;
}

bool IsTerminal(StdStream s) {
  DWORD mode = 0;
  NativeHandle h = StdHandle(s);
  // GetConsoleMode fails on anything but a console, so a redirected stream is not a terminal.
  return h != kNoHandle && ::GetConsoleMode(win::H(h), &mode);
}

bool WriteAllTo(NativeHandle h, std::string_view data) {
  if (h == kNoHandle) return false;
  while (!data.empty()) {
    DWORD put = 0;
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    // A single call takes at most 2^30 bytes, so 3 GiB goes out as three calls of 1 GiB each; zero
    // bytes written counts as a failure so the loop cannot spin.
    if (!::WriteFile(win::H(h), data.data(), n, &put, nullptr) || put == 0) return false;
    data.remove_prefix(put);
  }
  return true;
}

std::size_t ReadFrom(NativeHandle h, void* buf, std::size_t n, std::error_code& ec) {
  DWORD got = 0;
  if (!::ReadFile(win::H(h), buf, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got, nullptr)) {
    DWORD e = ::GetLastError();
    // A closed pipe writer or the end of a file reads as the end: 0 with ec clear.
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) {
      ec.clear();
      return 0;
    }
    ec = win::Code(e);
    return 0;
  }
  ec.clear();
  return got;
}

bool WaitReadable(NativeHandle h, std::chrono::milliseconds limit, std::error_code& ec) {
  ec.clear();
  const auto ms = static_cast<int>(std::clamp<std::int64_t>(limit.count(), 0, 1 << 30));
  // A socket (a listener, a connection): WSAPoll as poll on Linux.
  int type = 0;
  int len = sizeof type;
  const auto sock = static_cast<SOCKET>(h);
  // getsockopt succeeds only on a socket, which tells a socket apart from the other handle kinds.
  if (::getsockopt(sock, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0) {
    WSAPOLLFD p{sock, POLLRDNORM, 0};
    int n = ::WSAPoll(&p, 1, ms);
    if (n < 0) ec = win::LastSocketError();
    return n > 0;
  }
  switch (::GetFileType(win::H(h))) {
    case FILE_TYPE_PIPE: {
      // Pipes have no readiness wait: looked at every 10 ms.
      const auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        DWORD avail = 0;
        if (!::PeekNamedPipe(win::H(h), nullptr, 0, nullptr, &avail, nullptr)) {
          // A closed writer: the read returns at once with the end.
          return ::GetLastError() == ERROR_BROKEN_PIPE;
        }
        if (avail > 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    case FILE_TYPE_CHAR: {
      DWORD w = ::WaitForSingleObject(win::H(h), static_cast<DWORD>(ms));
      if (w == WAIT_FAILED) ec = win::LastError();
      return w == WAIT_OBJECT_0;
    }
    default:
      return true;  // a file: a read never blocks
  }
}

}  // namespace ovelis::platform
