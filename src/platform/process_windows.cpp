/*
 * Runs child programs on Windows with CreateProcessW. The program is resolved through PATH, adding
 * ".exe", before anything starts. The command line is quoted argument by argument so the child's
 * parser reads back the same list. Only the stdin and output handles are inherited, through an
 * explicit handle list. RunChild starts the child suspended and puts it in a job object, so
 * terminating or closing the job ends the whole tree. It then alternates between draining the
 * output pipe and short waits on the process and the cancel event. Wakeup wraps a manual-reset
 * event, and the environment helpers convert UTF-16 to UTF-8.
 */
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/win_util.h"

namespace ovelis::platform {

namespace {

using win::LastError;
using win::Narrow;
using win::Widen;

// Closes a handle at scope end. Both null and INVALID_HANDLE_VALUE count as no handle, since
// different Windows calls return each on failure.
struct handleCloser {
  HANDLE h = nullptr;
  explicit handleCloser(HANDLE x) : h(x) {}
  ~handleCloser() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  handleCloser(const handleCloser&) = delete;
  handleCloser& operator=(const handleCloser&) = delete;
};

// One argument as CommandLineToArgvW and the C runtime read it back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!cmd.empty()) cmd += L' ';
  // A plain argument is appended as it is. An empty one falls through and is written as "", so it
  // does not vanish from the list.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t slashes = 0;
    // Backslashes only matter before a quote. One backslash followed by a quote becomes three
    // backslashes and the quote. Two trailing backslashes become four before the closing quote, so
    // they are not read as escaping it.
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++slashes;
    }
    if (it == arg.end()) {
      cmd.append(slashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      cmd.append(slashes * 2 + 1, L'\\');
    } else {
      cmd.append(slashes, L'\\');
    }
    cmd += *it;
  }
  cmd += L'"';
}

// Either separator counts as a directory part.
bool hasDir(const std::string& p) { return p.find_first_of("/\\") != std::string::npos; }

// A path as given, or the name looked up in PATH with ".exe" added when it has no extension; a
// missing program fails before anything starts.
std::error_code resolveProgram(const std::string& prog, std::string& out) {
  if (hasDir(prog)) {
    if (IsExecutable(prog)) {
      out = prog;
      return {};
    }
    // For example, "tools\x" is accepted as "tools\x.exe" when only the latter is executable.
    if (IsExecutable(prog + ".exe")) {
      out = prog + ".exe";
      return {};
    }
    return win::Code(ERROR_FILE_NOT_FOUND);
  }
  out = FindProgram(prog, PathDirs());
  return out.empty() ? win::Code(ERROR_FILE_NOT_FOUND) : std::error_code();
}

// argv[0] is replaced by the resolved program path, so the child sees that path as its first
// argument.
std::wstring commandLine(const std::string& program, const std::vector<std::string>& argv) {
  std::wstring cmd;
  appendQuoted(cmd, Widen(program));
  for (std::size_t i = 1; i < argv.size(); ++i) appendQuoted(cmd, Widen(argv[i]));
  return cmd;
}

// This process's environment with `add` replacing or adding variables (names compare without
// case, as Windows does), as a block for CreateProcessW.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& add) {
  auto key = [](std::string k) {
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return k;
  };
  std::map<std::string, std::string> vars;
  for (const std::string& kv : Environment()) {
    auto eq = kv.find('=', 1);  // "=C:=C:\x" entries start with '='
    if (eq == std::string::npos) continue;
    vars.emplace(key(kv.substr(0, eq)), kv);
  }
  // A later entry in `add` overwrites an earlier one with the same name in any case.
  for (const auto& [k, v] : add) vars[key(k)] = k + "=" + v;
  std::wstring block;
  // The map orders entries by upper-cased name, so the block is sorted by name without regard to
  // case. Each entry ends in a NUL, and the block ends in one more.
  for (const auto& [k, kv] : vars) {
    block += Widen(kv);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// The handle is inheritable because it is given to the child as stdin or output; create's handle
// list limits inheritance to it.
HANDLE openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// Starts `cmd` suspended with exactly these three handles inherited and nothing else.
std::error_code create(const std::string& program, const std::vector<std::string>& argv, HANDLE in, HANDLE out,
                       DWORD flags, std::wstring* env, PROCESS_INFORMATION& pi) {
  // This first call only asks for the size of a list with one attribute, so its failure is
  // expected.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attrBuf(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return LastError();
  // CreateProcessW inherits handles, but this list limits it to these two. Both must be
  // inheritable handles.
  HANDLE inherit[2] = {in, out};
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = attrs;
  std::wstring cmd = commandLine(program, argv);
  // The resolved path is also passed as the application name, so CreateProcessW does not search
  // again from the command line.
  std::wstring app = Widen(program);
  // CREATE_UNICODE_ENVIRONMENT matches the wide block from environmentBlock. With env null, the
  // child inherits this process's environment.
  flags |= EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  BOOL ok = ::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env ? env->data() : nullptr,
                             nullptr, &si.StartupInfo, &pi);
  std::error_code ec = ok ? std::error_code() : LastError();
  ::DeleteProcThreadAttributeList(attrs);
  return ec;
}

}  // namespace

struct WakeupAccess {
  static HANDLE event(const Wakeup& w) { return reinterpret_cast<HANDLE>(w.native_); }
};

// The manual-reset event starts unsignalled. Once Ring sets it, it stays signalled for every wait,
// just as Rung stays true.
Wakeup::Wakeup() {
  HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // -1 marks a failed event; RunChild then waits on the process alone.
  native_ = e ? win::N(e) : -1;
}

Wakeup::~Wakeup() {
  if (native_ != -1) ::CloseHandle(win::H(native_));
}

void Wakeup::Ring() {
  rung_.store(true);
  if (native_ != -1) ::SetEvent(win::H(native_));
}

std::vector<std::string> PathDirs() {
  std::string dirs;
  // The first call returns the size including the terminator. The second returns the length
  // without it, which the resize trims to.
  DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n > 0) {
    std::wstring w(n, L'\0');
    w.resize(::GetEnvironmentVariableW(L"PATH", w.data(), n));
    dirs = Narrow(w);
  }
  // An empty or unset PATH falls back to the system directory alone.
  if (dirs.empty()) {
    wchar_t sys[MAX_PATH];
    UINT len = ::GetSystemDirectoryW(sys, MAX_PATH);
    dirs = Narrow(std::wstring_view(sys, len));
  }
  return detail::SplitPathList(dirs, ';');
}

std::string FindProgram(const std::string& name, const std::vector<std::string>& dirs) {
  // Any dot counts as an extension, so "x.y" is never tried as "x.y.exe". The bare name is always
  // tried first.
  const bool hasExt = name.find('.') != std::string::npos;
  for (const auto& dir : dirs) {
    std::string full = dir + "\\" + name;
    if (IsExecutable(full)) return full;
    if (!hasExt && IsExecutable(full + ".exe")) return full + ".exe";
  }
  return "";
}

std::error_code StartDetachedChild(const std::vector<std::string>& argv, bool newSession) {
  std::string program;
  if (auto ec = resolveProgram(argv[0], program)) return ec;
  handleCloser in(openNul(GENERIC_READ));
  handleCloser out(openNul(GENERIC_WRITE));
  // When either handle fails, the last error is returned; the other handle is still closed by its
  // handleCloser.
  if (in.h == INVALID_HANDLE_VALUE || out.h == INVALID_HANDLE_VALUE) return LastError();
  // Without a console of its own or ours it outlives whoever started it either way; a new process
  // group keeps our Ctrl-C from reaching it.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | (newSession ? DETACHED_PROCESS : CREATE_NO_WINDOW);
  PROCESS_INFORMATION pi{};
  // Without CREATE_SUSPENDED the child runs as soon as it is created.
  if (auto ec = create(program, argv, in.h, out.h, flags, nullptr, pi)) return ec;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

// Resolves the program and creates a pipe for combined output and a job. It starts the child
// suspended and assigns it to the job before it runs, so whatever the child starts also belongs to
// the job.
ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& opts) {
  ChildResult r;
  std::string program;
  if (auto ec = resolveProgram(argv[0], program)) {
    r.startError = ec;
    return r;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!::CreatePipe(&rd, &wr, &sa, 0)) {
    r.startError = LastError();
    return r;
  }
  // Only the write end goes to the child. The read end is made non-inheritable just below.
  handleCloser readEnd(rd), writeEnd(wr);
  ::SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  handleCloser in(openNul(GENERIC_READ));
  if (in.h == INVALID_HANDLE_VALUE) {
    r.startError = LastError();
    return r;
  }
  // The job is the process group: ending it ends whatever the program started too.
  handleCloser job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.h) {
    r.startError = LastError();
    return r;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
  // With KILL_ON_JOB_CLOSE, closing the job handle when this function returns also ends processes
  // the child left running.
  lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &lim, sizeof lim);

  std::wstring env;
  if (!opts.env.empty()) env = environmentBlock(opts.env);
  PROCESS_INFORMATION pi{};
  // CREATE_SUSPENDED lets the job be assigned before the child runs any code.
  if (auto ec = create(program, argv, in.h, wr, CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP,
                       opts.env.empty() ? nullptr : &env, pi)) {
    r.startError = ec;
    return r;
  }
  // Both handles from CreateProcessW are closed on every return below. The write end is closed
  // next, so the pipe ends once the child's side closes.
  handleCloser proc(pi.hProcess), thread(pi.hThread);
  ::AssignProcessToJobObject(job.h, pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(std::exchange(writeEnd.h, nullptr));
  r.started = true;

  const Wakeup* cancel = opts.cancel.get();
  auto cancelNow = [&] { return (cancel && cancel->Rung()) || (opts.cancelled && opts.cancelled()); };
  char buf[16384];
  // Anonymous pipes have no waitable reads: what is there is taken between waits on the process.
  auto drain = [&] {
    for (;;) {
      DWORD avail = 0;
      // PeekNamedPipe gives the waiting byte count without blocking. A broken pipe or zero bytes
      // ends this round.
      if (!::PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return;
      DWORD got = 0;
      if (!::ReadFile(rd, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) || got == 0) return;
      // room is 0 once maxOutput is reached. The bytes are still read, so the child's writes keep
      // flowing.
      std::size_t room = opts.maxOutput > r.output.size() ? opts.maxOutput - r.output.size() : 0;
      std::size_t keep = std::min<std::size_t>(room, got);
      r.output.append(buf, keep);
      if (keep < got) r.truncated = true;
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + opts.limit;
  // Index 0 is the process and index 1 the cancel event, matching WAIT_OBJECT_0 and WAIT_OBJECT_0
  // + 1 below.
  HANDLE waits[2] = {pi.hProcess, cancel ? WakeupAccess::event(*cancel) : nullptr};
  const DWORD nwaits = waits[1] && waits[1] != INVALID_HANDLE_VALUE ? 2 : 1;
  bool exited = false;
  for (;;) {
    drain();
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      r.timedOut = true;
      break;
    }
    // Each wait lasts at most 10 ms so the pipe is drained between waits. For example, with 3 ms
    // left it waits 3 ms.
    DWORD w = ::WaitForMultipleObjects(nwaits, waits, FALSE, static_cast<DWORD>(std::min<long long>(left, 10)));
    // WaitForMultipleObjects reports the lowest signalled index, so an exit takes precedence over
    // a cancel seen at the same time.
    if (w == WAIT_OBJECT_0) {
      exited = true;
      break;
    }
    if (w == WAIT_OBJECT_0 + 1 || cancelNow()) {
      r.cancelled = true;
      break;
    }
    // A failed wait leaves the loop and ends the job without setting timedOut.
    if (w == WAIT_FAILED) break;
  }
  // Any early end terminates the whole job with exit code 1 and waits for the child, so its exit
  // code is final.
  if (!exited) {
    ::TerminateJobObject(job.h, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
  }
  drain();
  DWORD code = 0;
  // exitCode is the child's own code, or 1 when the job was terminated; signal stays 0.
  if (::GetExitCodeProcess(pi.hProcess, &code)) r.exitCode = static_cast<int>(code);
  return r;
}

std::uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }

// Scans a snapshot of all processes for this one's entry. Returns 0 when the snapshot fails or the
// entry is missing.
std::uint32_t ParentProcessId() {
  const DWORD self = ::GetCurrentProcessId();
  handleCloser snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snap.h == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = ::Process32FirstW(snap.h, &pe); ok; ok = ::Process32NextW(snap.h, &pe)) {
    if (pe.th32ProcessID == self) return pe.th32ParentProcessID;
  }
  return 0;
}

std::string ExecutablePath(std::error_code& ec) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A result equal to the buffer size means the path was cut off, so the buffer doubles and the
    // call repeats: 260 characters, then 520.
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      ec = LastError();
      return "";
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  ec.clear();
  return Narrow(buf);
}

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  // The block holds NUL-terminated strings and ends with an empty one; each string is converted to
  // UTF-8.
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) out.push_back(Narrow(e));
  ::FreeEnvironmentStringsW(block);
  return out;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  // Falls back to the ANSI argv when the command line cannot be split.
  if (!wargv) return {argv, argv + argc};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(Narrow(wargv[i]));
  ::LocalFree(wargv);
  return out;
}

std::optional<std::string> EnvValue(const std::string& name) {
  std::wstring wname = Widen(name);
  ::SetLastError(0);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // A zero size means the call failed. Only ERROR_ENVVAR_NOT_FOUND counts as unset; other failures
  // give an empty string.
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring w(n, L'\0');
  // The second call returns the length without the terminator, trimming the buffer to the value.
  w.resize(::GetEnvironmentVariableW(wname.c_str(), w.data(), n));
  return Narrow(w);
}

void SetEnvValue(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wname = Widen(name);
  // Both the system's copy (read by EnvValue and children) and the C runtime's (getenv).
  if (value) {
    std::wstring wvalue = Widen(*value);
    ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
    // _wputenv_s with an empty value removes the C runtime's variable, so an empty value is set
    // only in the system copy.
    if (!value->empty()) ::_wputenv_s(wname.c_str(), wvalue.c_str());
  } else {
    ::SetEnvironmentVariableW(wname.c_str(), nullptr);
    ::_wputenv_s(wname.c_str(), L"");
  }
}

}  // namespace ovelis::platform
