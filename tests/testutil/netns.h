// A private network namespace for tests that multicast or need fixed ports: nothing in it can
// reach the host's networks. Code joins it on a thread of its own (threads it starts stay in it);
// programs run in it through "ip netns exec".
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ovelis::testutil {

// Runs a program (no shell) with its output discarded; the exit status, or -1.
inline int RunQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NetNS {
 public:
  // Creates the namespace with loopback up and multicast routed over it; Ok() tells whether it
  // could be made (it needs root).
  explicit NetNS(const std::string& tag) {
    static std::atomic<int> seq{0};
    name_ = "ov" + tag + std::to_string(::getpid()) + "x" + std::to_string(seq++);
    if (RunQuiet({"ip", "netns", "add", name_}) != 0) return;
    created_ = true;
    ok_ = Ip({"link", "set", "lo", "up"}) && Ip({"link", "set", "lo", "multicast", "on"}) &&
          Ip({"route", "add", "224.0.0.0/4", "dev", "lo"});
  }
  ~NetNS() {
    if (created_) RunQuiet({"ip", "netns", "del", name_});
  }
  NetNS(const NetNS&) = delete;
  NetNS& operator=(const NetNS&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }

  // "ip -n <ns> args..."; true on success.
  bool Ip(std::vector<std::string> args) const {
    std::vector<std::string> cmd = {"ip", "-n", name_};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return RunQuiet(cmd) == 0;
  }

  // A LAN-like interface ("eth0" with addr/24, multicast, a default route through it) so that the
  // address selection finds a usable address inside the namespace.
  bool AddLAN(const std::string& addr) const {
    return Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth1"}) &&
           Ip({"addr", "add", addr + "/24", "dev", "eth0"}) && Ip({"link", "set", "eth0", "up"}) &&
           Ip({"link", "set", "eth1", "up"}) && Ip({"route", "add", "default", "dev", "eth0"});
  }

  // The argument list that runs a program inside the namespace.
  std::vector<std::string> Exec(std::vector<std::string> argv) const {
    std::vector<std::string> cmd = {"/usr/sbin/ip", "netns", "exec", name_};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
  }

  // Starts a thread inside the namespace; false when it could not join it.
  bool Thread(std::thread& th, std::function<void()> fn) const {
    std::atomic<int> joined{0};
    std::string path = "/run/netns/" + name_;
    th = std::thread([path, &joined, fn = std::move(fn)] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      joined = ok ? 1 : -1;
      joined.notify_all();
      if (ok) fn();
    });
    joined.wait(0);
    return joined == 1;
  }

  // Runs fn inside the namespace and waits for it.
  bool Run(const std::function<void()>& fn) const {
    std::thread th;
    bool ok = Thread(th, fn);
    th.join();
    return ok;
  }

 private:
  std::string name_;
  bool created_ = false;
  bool ok_ = false;
};

}  // namespace ovelis::testutil
