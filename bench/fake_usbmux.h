// A usbmux service for the benchmarks, in this process so that what a tunnel costs is ours and not
// a script's: it lists the devices it was given and answers Connect with success, then relays the
// connection's bytes to and from a TCP port on loopback with large buffers (the "device").
// ListDevices is answered on the accepting thread, each tunnel gets two threads of its own.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovelis::bench {

class FakeUsbmux {
 public:
  struct Device {
    int id;
    std::string serial;
  };

  // `relayPort`: where a tunnel's bytes go (127.0.0.1); 0 when Connect is not expected.
  FakeUsbmux(std::vector<Device> devices, int relayPort) : devices_(std::move(devices)), relayPort_(relayPort) {
    char tmpl[] = "/tmp/ovelis-mux-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/usbmuxd";
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof(sa.sun_path) - 1);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(listen_, 64) != 0) {
      ::close(listen_);
      listen_ = -1;
      return;
    }
    accepter_ = std::thread([this] { acceptLoop(); });
    pthread_getcpuclockid(accepter_.native_handle(), &accepterClock_);
  }

  ~FakeUsbmux() {
    stopping_ = true;
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    {
      std::lock_guard l(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : tunnels_) t.join();
    if (listen_ >= 0) ::close(listen_);
    std::filesystem::remove_all(dir_);
  }
  FakeUsbmux(const FakeUsbmux&) = delete;
  FakeUsbmux& operator=(const FakeUsbmux&) = delete;

  bool Ok() const { return listen_ >= 0; }
  // As USBMUXD_SOCKET_ADDRESS takes it.
  std::string Address() const { return "UNIX:" + path_; }

  int Listed() const { return listed_.load(); }
  int Connected() const { return connected_.load(); }
  // Waits until more than `n` ListDevices were answered; false after `timeout`.
  bool WaitListed(int n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return listed_.load() > n; });
  }
  // CPU time of the thread answering the listings (tunnels not included).
  std::chrono::nanoseconds ListingCPU() const {
    timespec ts{};
    if (::clock_gettime(accepterClock_, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

 private:
  static constexpr int kBuffer = 4 << 20;

  static bool readExact(int fd, void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = ::read(fd, b, n);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static bool writeAll(int fd, const void* p, std::size_t n) {
    const auto* b = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      b += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  static void putLE32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static bool reply(int fd, std::uint32_t tag, const std::string& dict) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + dict + "</plist>\n";
    std::vector<std::uint8_t> frame(16 + body.size());
    putLE32(frame.data(), static_cast<std::uint32_t>(frame.size()));
    putLE32(frame.data() + 4, 1);
    putLE32(frame.data() + 8, 8);
    putLE32(frame.data() + 12, tag);
    std::memcpy(frame.data() + 16, body.data(), body.size());
    return writeAll(fd, frame.data(), frame.size());
  }
  std::string deviceList() const {
    std::string s = "<dict><key>DeviceList</key><array>";
    for (const auto& d : devices_) {
      std::string id = "<integer>" + std::to_string(d.id) + "</integer>";
      s += "<dict><key>DeviceID</key>" + id + "<key>MessageType</key><string>Attached</string><key>Properties</key>" +
           "<dict><key>ConnectionType</key><string>USB</string><key>DeviceID</key>" + id +
           "<key>SerialNumber</key><string>" + d.serial + "</string></dict></dict>";
    }
    return s + "</array></dict>";
  }

  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A client that never speaks or never closes must not hold the loop.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      if (!serve(fd)) ::close(fd);
    }
  }

  // Answers one request; true when the connection became a tunnel (and is owned by it).
  bool serve(int fd) {
    std::uint8_t header[16];
    if (!readExact(fd, header, sizeof(header))) return false;
    std::uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    std::uint32_t tag = header[12] | header[13] << 8 | header[14] << 16 | static_cast<std::uint32_t>(header[15]) << 24;
    if (length < 16 || length > (1 << 20)) return false;
    std::string payload(length - 16, '\0');
    if (!readExact(fd, payload.data(), payload.size())) return false;
    if (payload.find("<string>ListDevices</string>") != std::string::npos) {
      bool ok = reply(fd, tag, deviceList());
      {
        std::lock_guard l(mu_);
        ++listed_;
      }
      cv_.notify_all();
      // The client closes once it has the reply.
      char sink[256];
      while (ok && ::read(fd, sink, sizeof(sink)) > 0) {
      }
      return false;
    }
    if (payload.find("<string>Connect</string>") != std::string::npos && relayPort_ != 0) {
      int far = dialDevice();
      if (far < 0) {
        reply(fd, tag, "<dict><key>MessageType</key><string>Result</string><key>Number</key><integer>3</integer></dict>");
        return false;
      }
      if (!reply(fd, tag, "<dict><key>MessageType</key><string>Result</string><key>Number</key><integer>0</integer></dict>")) {
        ::close(far);
        return false;
      }
      ++connected_;
      timeval none{0, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof(kBuffer));
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof(kBuffer));
      std::lock_guard l(mu_);
      open_.push_back(fd);
      open_.push_back(far);
      tunnels_.emplace_back([this, fd, far] {
        std::thread back([fd, far] { pump(far, fd); });
        pump(fd, far);
        back.join();
        {
          std::lock_guard l(mu_);
          std::erase_if(open_, [&](int x) { return x == fd || x == far; });
        }
        ::close(fd);
        ::close(far);
      });
      return true;
    }
    return false;
  }

  int dialDevice() const {
    int far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(far, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof(kBuffer));
    ::setsockopt(far, SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof(kBuffer));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(relayPort_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(far, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      ::close(far);
      return -1;
    }
    return far;
  }

  // Copies until either side ends, then passes the end on.
  static void pump(int from, int to) {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0 || !writeAll(to, buf.data(), static_cast<std::size_t>(n))) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  std::vector<Device> devices_;
  int relayPort_;
  std::string dir_, path_;
  int listen_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> listed_{0}, connected_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> open_;             // tunnel descriptors, shut down at the end
  std::vector<std::thread> tunnels_;  // guarded by mu_
  std::thread accepter_;
  clockid_t accepterClock_{};
};

}  // namespace ovelis::bench
