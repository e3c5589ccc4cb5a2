// The Windows half: CreateProcessW with the output in files, a stop asked through the program's
// stop event (there are no signals to send), termination as the last resort.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>

#include "platform/signals.h"
#include "testutil/process.h"
#include "testutil/testutil.h"

namespace ovelis::testutil {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}


// One argument as the C runtime's parser reads it back.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

HANDLE inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env, const std::string& outDir) {
  static std::atomic<int> seq{0};
  int n = seq++;
  out_ = outDir + "/proc" + std::to_string(n) + ".out";
  err_ = outDir + "/proc" + std::to_string(n) + ".err";

  // The test's environment with `env` laid over it; Windows wants the block sorted by name.
  std::map<std::wstring, std::wstring> full;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* e = block; *e; e += wcslen(e) + 1) {
      std::wstring kv = e;
      auto eq = kv.find(L'=', 1);  // "=C:=C:\..." entries start with '='
      if (eq != std::wstring::npos) full[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (auto& [k, v] : env) full[wide(k)] = wide(v);
  std::wstring envBlock;
  for (auto& [k, v] : full) envBlock += k + L"=" + v + L'\0';
  envBlock += L'\0';

  std::wstring cmd;
  for (auto& a : argv) cmd += (cmd.empty() ? L"" : L" ") + quoted(wide(a));

  HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE o = inheritable(wide(out_), GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE e = inheritable(wide(err_), GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = o;
  si.hStdError = e;
  PROCESS_INFORMATION pi{};
  // The tests name programs as on Linux; CreateProcessW adds no extension of its own.
  std::wstring app = wide(argv[0]);
  auto base = app.find_last_of(L"/\\");
  if (app.find(L'.', base == std::wstring::npos ? 0 : base) == std::wstring::npos) app += L".exe";
  if (CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, envBlock.data(), nullptr, &si, &pi)) {
    pid_ = static_cast<pid_t>(pi.dwProcessId);
    handle_ = pi.hProcess;
    CloseHandle(pi.hThread);
  } else {
    // As a program that could not be started reads on Linux: exit 127, the reason on stderr.
    status_ = 127;
    DWORD gle = GetLastError();
    HANDLE log = CreateFileW(wide(err_).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    std::string msg = "CreateProcessW " + argv[0] + " failed: " + std::to_string(gle) + "\n";
    DWORD written = 0;
    if (log != INVALID_HANDLE_VALUE) {
      ::WriteFile(log, msg.data(), static_cast<DWORD>(msg.size()), &written, nullptr);
      CloseHandle(log);
    }
  }
  for (HANDLE h : {in, o, e}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

Process::~Process() {
  if (!handle_) return;
  if (!status_) {
    TerminateProcess(handle_, 137);
    WaitForSingleObject(handle_, 10000);
  }
  CloseHandle(handle_);
}

void Process::Signal(int sig) const {
  if (!handle_ || status_) return;
  // SIGTERM and SIGINT are what a user or the system asks; anything else ends it outright.
  if (sig == SIGTERM || sig == SIGINT) {
    platform::RequestStop(static_cast<std::uint32_t>(pid_));
  } else {
    TerminateProcess(handle_, 128 + sig);
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (status_ || !handle_) return status_;
  auto ms = static_cast<DWORD>(std::min<long long>(limit.count(), INFINITE - 1));
  if (WaitForSingleObject(handle_, ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(handle_, &code);
  status_ = static_cast<int>(code);
  return status_;
}

std::string Process::Stdout() const { return ReadFile(out_); }
std::string Process::Stderr() const { return ReadFile(err_); }

}  // namespace ovelis::testutil
