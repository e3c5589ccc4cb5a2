/*
 * Gets the system's message for a Windows error code, trimmed to a phrase. It also matches Winsock
 * and a few file error codes to portable std::errc conditions that the standard library does not
 * map for them.
 */
#include "platform/errors.h"
#include "platform/win_util.h"

namespace ovelis::platform {

std::string SystemErrorText(int code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // FormatMessageW allocated buf and returned its length in wide characters, or 0 on failure,
  // which leaves text empty.
  std::string text = n ? win::Narrow(std::wstring_view(buf, n)) : std::string();
  if (buf) ::LocalFree(buf);
  // The system's sentences end in ".\r\n"; error texts here are phrases.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // An unknown code such as 12345 yields "Unknown error (12345)", so the result is never empty.
  if (text.empty()) text = "Unknown error (" + std::to_string(code) + ")";
  return text;
}

bool IsCondition(const std::error_code& ec, std::errc cond) {
  if (ec == cond) return true;
  // Winsock codes arrive as system_category values; an error from another category is not
  // reinterpreted.
  if (ec.category() != std::system_category()) return false;
  // Winsock's codes, which the C++ library of this compiler does not map.
  switch (ec.value()) {
    case WSAECONNREFUSED: return cond == std::errc::connection_refused;
    case WSAECONNRESET: return cond == std::errc::connection_reset;
    case WSAECONNABORTED: return cond == std::errc::connection_aborted;
    case WSAEADDRINUSE: return cond == std::errc::address_in_use;
    case WSAEADDRNOTAVAIL: return cond == std::errc::address_not_available;
    case WSAETIMEDOUT: return cond == std::errc::timed_out;
    case WSAEHOSTUNREACH: return cond == std::errc::host_unreachable;
    case WSAENETUNREACH: return cond == std::errc::network_unreachable;
    // A would-block socket matches both spellings of the condition, which may be distinct values.
    case WSAEWOULDBLOCK: return cond == std::errc::operation_would_block || cond == std::errc::resource_unavailable_try_again;
    case WSAEINTR: return cond == std::errc::interrupted;
    case WSAEACCES: return cond == std::errc::permission_denied;
    case WSAEAFNOSUPPORT: return cond == std::errc::address_family_not_supported;
    case ERROR_DIRECTORY: return cond == std::errc::not_a_directory;
    case ERROR_DIR_NOT_EMPTY: return cond == std::errc::directory_not_empty;
    default: return false;
  }
}

}  // namespace ovelis::platform
