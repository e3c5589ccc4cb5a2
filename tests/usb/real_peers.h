// Debian's usbmuxd and adb as peers of the usb tests, each kept off the machine's own: usbmuxd in
// a mount namespace of its own, adb's server in a network namespace.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testutil/netns.h"
#include "testutil/process.h"
#include "testutil/testutil.h"

namespace ovelis::usb::fakes {

// usbmuxd's socket path is fixed; a tmpfs over /run in its namespace keeps the machine's own
// free. This side reaches the socket through /proc/<pid>/root.
class RealMux {
 public:
  RealMux() {
    if (::geteuid() != 0 || !testutil::Exists("/usr/sbin/usbmuxd")) return;
    proc_ = std::make_unique<testutil::Process>(
        std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                 "mount -t tmpfs tmpfs /run && exec /usr/sbin/usbmuxd -f -v -U root"},
        std::map<std::string, std::string>{}, dir_.Path());
    sock_ = "/proc/" + std::to_string(proc_->Pid()) + "/root/run/usbmuxd";
    ok_ = testutil::WaitUntil([&] { return testutil::Exists(sock_); });
  }
  bool Ok() const { return ok_; }
  std::string Address() const { return "UNIX:" + sock_; }
  std::string Output() const { return proc_ ? proc_->Stdout() + proc_->Stderr() : ""; }

 private:
  testutil::TempDir dir_;
  std::unique_ptr<testutil::Process> proc_;
  std::string sock_;
  bool ok_ = false;
};

// adb's server on port 5037 of `ns`, with HOME in a temporary folder; killed when destroyed. The
// adb client finds it when run inside `ns` with ANDROID_ADB_SERVER_PORT=5037 (see Env).
class RealAdbServer {
 public:
  explicit RealAdbServer(const testutil::NetNS& ns) {
    if (!ns.Ok() || !testutil::Exists("/usr/bin/adb")) return;
    proc_ = std::make_unique<testutil::Process>(ns.Exec({"/usr/bin/adb", "-P", "5037", "nodaemon", "server"}),
                                                std::map<std::string, std::string>{{"HOME", home_.Path()}},
                                                home_.Path());
    // Until the server listens, "adb devices" would start a daemon of its own instead.
    ns.Run([&] {
      ok_ = testutil::WaitUntil([&] {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({boost::asio::ip::make_address("127.0.0.1"), 5037}, ec);
        return !ec;
      });
    });
  }
  ~RealAdbServer() {
    if (!proc_) return;
    proc_->Signal(SIGKILL);
    proc_->Wait();
  }
  bool Ok() const { return ok_; }
  std::string Output() const { return proc_ ? proc_->Stdout() + proc_->Stderr() : ""; }
  // What the client needs to reach it.
  std::map<std::string, std::string> Env() const {
    return {{"HOME", home_.Path()}, {"OV_ADB_PATH", "/usr/bin/adb"}, {"ANDROID_ADB_SERVER_PORT", "5037"}};
  }

 private:
  testutil::TempDir home_;
  std::unique_ptr<testutil::Process> proc_;
  bool ok_ = false;
};

}  // namespace ovelis::usb::fakes
