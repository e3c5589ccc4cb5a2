/*
 * Runs child programs on Linux through posix_spawn. The child gets stdin from /dev/null, output
 * into one pipe or /dev/null, a process group of its own and default signals. PATH lookup happens
 * here, so a missing program fails before any spawn. RunChild spawns, then polls the output pipe,
 * a pidfd for the child's exit and the Wakeup's eventfd until exit, deadline or cancel. Any early
 * end kills the whole group with SIGKILL and then reaps. StartDetachedChild discards output and
 * reaps on a detached thread. Environment access goes through environ, getenv and setenv.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"

extern char** environ;

namespace ovelis::platform {

namespace {

// Closes a descriptor at scope end; a negative fd from a failed open is left alone.
struct fdCloser {
  int fd = -1;
  explicit fdCloser(int f) : fd(f) {}
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
};

// Owns the posix_spawn file actions and attributes for one spawn. Callers scope it so it is
// destroyed right after the spawn call.
struct spawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;

  // stdin from /dev/null, stdout and stderr into `out`, nothing else inherited; every signal at
  // its default and none blocked (the service ignores SIGPIPE and blocks some in its threads), and
  // a process group of its own so that one kill reaches what the program starts.
  explicit spawnSetup(int out) {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
    // Closes every descriptor from 3 up in the child, so this process's pipes and sockets do not
    // reach it even without CLOEXEC.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A group id of 0 makes the child's group id equal its own pid, which is what kill(-pid) in
    // RunChild targets.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
};

// A bare name is looked up here rather than by posix_spawnp: a program that is not installed is
// then found missing without starting a process (the device watch asks for adb every few seconds).
int spawn(pid_t& pid, const std::string& prog, spawnSetup& s, char* const* argv, char* const* envp) {
  if (prog.find('/') != std::string::npos) {
    // The X_OK check first lets a path that cannot be run report its errno, such as EACCES or
    // ENOENT, without spawning.
    if (::access(prog.c_str(), X_OK) != 0) return errno;
    return ::posix_spawn(&pid, prog.c_str(), &s.fa, &s.attr, argv, envp);
  }
  std::string full = FindProgram(prog, PathDirs());
  if (full.empty()) return ENOENT;
  // posix_spawn returns an error number rather than setting errno; callers wrap it with errnoCode.
  return ::posix_spawn(&pid, full.c_str(), &s.fa, &s.attr, argv, envp);
}

// Builds the child's environment from the current variables in their original order. Each name
// from `add` replaces its existing entry in place or is appended at the end. For example, PATH
// given while PATH exists keeps its position with the new value. For a name repeated in environ
// the first one wins, and entries without '=' are dropped.
std::vector<std::string> mergedEnv(const std::vector<std::pair<std::string, std::string>>& add) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    if (vars.emplace(k, kv).second) order.push_back(k);
  }
  for (const auto& [k, v] : add) {
    if (vars.emplace(k, k + "=" + v).second) {
      order.push_back(k);
    } else {
      vars[k] = k + "=" + v;
    }
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& k : order) out.push_back(vars[k]);
  return out;
}

std::error_code errnoCode(int e) { return {e, std::system_category()}; }

}  // namespace

struct WakeupAccess {
  static int fd(const Wakeup& w) { return static_cast<int>(w.native_); }
};

// native_ stays -1 when eventfd fails. Ring then only sets the flag, and RunChild notices it
// through cancelNow at its next wake.
Wakeup::Wakeup() : native_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

void Wakeup::Ring() {
  rung_.store(true);
  std::uint64_t one = 1;
  // Adds 1 to the eventfd counter, making it readable for any poller. RunChild never reads it, so
  // once rung it stays readable.
  if (native_ >= 0) (void)!::write(static_cast<int>(native_), &one, sizeof one);
}

std::vector<std::string> PathDirs() {
  const char* path = std::getenv("PATH");
  // An unset or empty PATH falls back to /bin:/usr/bin.
  std::string dirs = path && *path ? path : "/bin:/usr/bin";
  return detail::SplitPathList(dirs, ':');
}

// Tries each directory in order and returns the first executable hit. For example, an empty entry
// read as "." turns "tool" into "./tool".
std::string FindProgram(const std::string& name, const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    std::string full = dir + "/" + name;
    if (IsExecutable(full)) return full;
  }
  return "";
}

std::error_code StartDetachedChild(const std::vector<std::string>& argv, bool newSession) {
  // argv must not be empty, because argv[0] is read without a check.
  const std::string& prog = argv[0];
  fdCloser devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (devnull.fd < 0) return errnoCode(errno);
  // args is a mutable copy because posix_spawn takes char* const*, and data() on a const string
  // gives const chars.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc;
  {
    spawnSetup s(devnull.fd);
    if (newSession) {
      // setflags replaces the whole flag set, so SETPGROUP gives way to SETSID. SETSID also makes
      // the child leader of a new process group.
      posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    rc = spawn(pid, prog, s, cargv.data(), environ);
  }
  if (rc != 0) return errnoCode(rc);
  // Reaped in the background: the caller does not wait for it, and it must not linger as a zombie.
  std::thread([pid] {
    int st = 0;
    // Retries only on EINTR; any other error ends the thread.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// Runs argv[0] until it exits, the deadline passes or a cancel arrives, collecting its combined
// output. readEnd owns the read end. The write end is closed right after spawning, so the pipe
// reports EOF once the child and whatever inherited the pipe have closed it.
ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& opts) {
  ChildResult r;
  const std::string& prog = argv[0];
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    r.startError = errnoCode(errno);
    return r;
  }
  fdCloser readEnd(p[0]);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env;
  std::vector<char*> cenv;
  char** envp = environ;
  // Without extra variables the child gets this process's environ unchanged.
  if (!opts.env.empty()) {
    env = mergedEnv(opts.env);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    envp = cenv.data();
  }
  pid_t pid = -1;
  int rc;
  {
    spawnSetup s(p[1]);
    rc = spawn(pid, prog, s, cargv.data(), envp);
  }
  ::close(p[1]);
  if (rc != 0) {
    r.startError = errnoCode(rc);
    return r;
  }
  r.started = true;
  ::fcntl(readEnd.fd, F_SETFL, O_NONBLOCK);

  // Child exit is watched through a pidfd: a grandchild may keep the pipe open long after.
  fdCloser pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const Wakeup* cancel = opts.cancel.get();
  auto cancelNow = [&] { return (cancel && cancel->Rung()) || (opts.cancelled && opts.cancelled()); };

  const auto deadline = std::chrono::steady_clock::now() + opts.limit;
  bool pipeOpen = true, exited = false, killed = false;
  int status = 0;
  char buf[16384];
  // Reads until the pipe is empty (EAGAIN) or closed. Bytes past maxOutput are read and dropped,
  // and truncated is set. For example, with maxOutput 65536, 65000 bytes kept and 2000 read, 536
  // are kept. EOF clears pipeOpen so the pipe is no longer polled.
  auto drain = [&] {
    for (;;) {
      ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
      if (n > 0) {
        std::size_t room = opts.maxOutput > r.output.size() ? opts.maxOutput - r.output.size() : 0;
        std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(n));
        r.output.append(buf, keep);
        if (keep < static_cast<std::size_t>(n)) r.truncated = true;
        continue;
      }
      if (n == 0) pipeOpen = false;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  };
  auto reaped = [&] {
    pid_t w;
    do {
      w = ::waitpid(pid, &status, WNOHANG);
    } while (w < 0 && errno == EINTR);
    // Reaps without blocking. Returns true only when this child has exited, with its status stored
    // in status.
    return w == pid;
  };
  auto killGroup = [&] {
    // The child is not reaped yet, so its process group id cannot have been reused.
    ::kill(-pid, SIGKILL);
    killed = true;
  };

  while (!exited) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // At the deadline the group is killed and the loop left; the reap happens after the loop.
    if (left <= 0) {
      r.timedOut = true;
      killGroup();
      break;
    }
    pollfd fds[3];
    int nfds = 0;
    int pipeAt = -1, pidAt = -1, stopAt = -1;
    if (pipeOpen) {
      pipeAt = nfds;
      fds[nfds++] = {readEnd.fd, POLLIN, 0};
    }
    if (pidfd.fd >= 0) {
      pidAt = nfds;
      fds[nfds++] = {pidfd.fd, POLLIN, 0};
    }
    if (cancel && WakeupAccess::fd(*cancel) >= 0) {
      stopAt = nfds;
      fds[nfds++] = {WakeupAccess::fd(*cancel), POLLIN, 0};
    }
    // Without a pidfd the child's exit is checked every 50 ms.
    int wait = static_cast<int>(std::min<long long>(left, pidfd.fd >= 0 ? left : 50));
    int n = ::poll(fds, static_cast<nfds_t>(nfds), wait);
    // A poll failure other than EINTR leaves the loop, and the cleanup below kills and reaps.
    if (n < 0 && errno != EINTR) break;
    // The cancel check comes first, so a cancel wins over output or an exit seen in the same wake.
    if ((stopAt >= 0 && fds[stopAt].revents) || cancelNow()) {
      r.cancelled = true;
      killGroup();
      break;
    }
    if (pipeAt >= 0 && fds[pipeAt].revents) drain();
    // Without a pidfd, every pass tries a reap that does not block.
    if ((pidAt >= 0 && fds[pidAt].revents) || pidfd.fd < 0) {
      if (reaped()) {
        exited = true;
        // Whatever the child wrote before it ended is in the pipe by now.
        if (pipeOpen) drain();
      }
    }
  }
  // Reached after a timeout, a cancel or a poll failure. After a poll failure the group is killed
  // here, and cancelled is recorded only if a cancel is pending.
  if (!exited) {
    if (!killed) {
      killGroup();
      r.cancelled = cancelNow();
    }
    // This reap blocks and is retried on EINTR, so the killed child leaves no zombie. Output still
    // in the pipe is then taken.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pipeOpen) drain();
  }

  // exitCode stays -1 and signal 0 unless the status says which applies. A SIGKILL from killGroup
  // shows up as signal 9.
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t ParentProcessId() { return static_cast<std::uint32_t>(::getppid()); }

std::string ExecutablePath(std::error_code& ec) {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    ec = errnoCode(errno);
    return "";
  }
  ec.clear();
  return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> EnvValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// An overwrite flag of 1 makes setenv replace an existing value.
void SetEnvValue(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace ovelis::platform
