#ifndef KIV_DISCOVERY_FAKE_BUS_H_
#define KIV_DISCOVERY_FAKE_BUS_H_

// Test support: a system bus that accepts every connection and never says a
// word, the way a wedged dbus-daemon behaves. Point DBUS_SYSTEM_BUS_ADDRESS
// at Address() and every D-Bus call of the DNS-SD library hangs.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kiv::discovery::testing {

class SilentBus {
 public:
  // Listens on a fresh socket in a new temporary folder under /tmp.
  SilentBus() {
    char folder[] = "/tmp/kiv-silent-bus-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    path_ = folder_ + "/system_bus_socket";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 16) != 0) {
      return;
    }
    if (pipe2(stop_, O_CLOEXEC) != 0) return;
    ok_ = true;
    task_ = std::thread([this] { Hold(); });
  }

  ~SilentBus() {
    if (task_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      task_.join();
    }
    for (int fd : held_) close(fd);
    for (int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
    if (!path_.empty()) unlink(path_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
  }

  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  bool ok() const { return ok_; }

  // The D-Bus address of the socket.
  std::string Address() const { return "unix:path=" + path_; }

 private:
  // Takes connections and keeps them open unanswered until the destructor.
  void Hold() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) held_.push_back(fd);
    }
  }

  std::string folder_;
  std::string path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::vector<int> held_;
  std::thread task_;
};

}  // namespace kiv::discovery::testing

#endif  // KIV_DISCOVERY_FAKE_BUS_H_
