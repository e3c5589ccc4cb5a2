/*
 * Answers the same identity questions from Win32: the token user's SID as text, the profile
 * folder, the DNS host name and the temp path. Each returns an empty string on failure.
 */
#include <sddl.h>
#include <shlobj.h>

#include "platform/identity.h"
#include "platform/win_util.h"

namespace ovelis::platform {

std::string UserIdText() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  std::string out;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      out = win::Narrow(sid);
      ::LocalFree(sid);
    }
  }
  ::CloseHandle(token);
  return out;
}

std::string AccountHomeDir() {
  wchar_t* path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path) out = win::Narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

std::string HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return win::Narrow(std::wstring_view(buf, n));
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return "";
  while (n > 1 && (buf[n - 1] == L'\\' || buf[n - 1] == L'/') && buf[n - 2] != L':') --n;
  return win::Narrow(std::wstring_view(buf, n));
}

}  // namespace ovelis::platform
