// Shared by the Windows sources of this module only: UTF-8 <-> UTF-16 and the last error.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace ovelis::platform::win {

inline std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

inline std::error_code Code(DWORD e) { return {static_cast<int>(e), std::system_category()}; }
inline std::error_code LastError() { return Code(::GetLastError()); }
inline std::error_code LastSocketError() { return Code(static_cast<DWORD>(::WSAGetLastError())); }

// Winsock is started by Asio's first socket; a socket made here before that needs it as well.
inline void StartWinsock() {
  static const bool started = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}

inline HANDLE H(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
inline std::intptr_t N(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

}  // namespace ovelis::platform::win
