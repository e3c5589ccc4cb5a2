/*
 * Starts a program with fork and execve, with stdin from /dev/null and stdout and stderr in
 * numbered files under the output folder, then tracks it by pid. Wait polls waitpid and caches the
 * exit status. Signal and the destructor act only while no status is cached, so a pid that has
 * already been reaped is never signalled.
 */
#include "testutil/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "testutil/testutil.h"

extern char** environ;

namespace ovelis::testutil {

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env, const std::string& outDir) {
  // The shared counter gives every Process in this test program its own pair of output files, even
  // when several share one folder.
  static std::atomic<int> seq{0};
  int n = seq++;
  out_ = outDir + "/proc" + std::to_string(n) + ".out";
  err_ = outDir + "/proc" + std::to_string(n) + ".err";
  std::map<std::string, std::string> full;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) full[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Variables in env replace inherited ones of the same name. The map also leaves the final list
  // sorted by name.
  for (auto& [k, v] : env) full[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : full) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_ = ::fork();
  // In the child the descriptors are redirected and the child gets a process group of its own
  // before execve. If execve fails the child exits with 127, and Wait reports that status.
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::setpgid(0, 0);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void Process::Signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A process ended by a signal reads as 128 plus the signal number; for example, SIGKILL (9)
      // gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string Process::Stdout() const { return ReadFile(out_); }
std::string Process::Stderr() const { return ReadFile(err_); }

}  // namespace ovelis::testutil
