/*
 * Watches one folder with inotify and passes the names of changed entries to a bounded queue.
 * StartInotifySource creates a nonblocking inotify descriptor and an eventfd. It places the watch
 * through the folder's open descriptor, and on any failure it closes what it created. The source's
 * thread polls both descriptors and pushes one name per event. An event about the folder as a
 * whole is pushed as an empty name. close cancels the context, wakes the thread through the
 * eventfd, joins it and closes both descriptors; the thread closes the queue as it ends.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "kivsync/watcher.h"

namespace kiv::kivsync {
namespace {

// IN_ONLYDIR refuses a watch on anything but a directory, and IN_EXCL_UNLINK stops events for
// entries once they are unlinked.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// Events that concern the folder as a whole rather than one entry.
constexpr uint32_t kWholeFolder = IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

class inotifySource final : public source {
 public:
  // Takes ownership of both descriptors. The thread starts last because run reads ctx_ and out_ at
  // once.
  inotifySource(int in, int stop) : in_(in), stop_(stop) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    task_ = std::thread([this] { run(); });
  }
  ~inotifySource() override { close(); }

  base::Queue<std::string>& names() override { return out_; }

  void close() override {
    // A second call, such as the destructor's after an explicit close, finds the thread joined and
    // returns, so the descriptors are closed once.
    if (!task_.joinable()) return;
    // Both steps are needed: cancelling frees a Push blocked on a full queue, and the eventfd
    // write wakes a blocked poll.
    cancel_();
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    // Joining before closing means the thread never polls a closed or reused descriptor number.
    task_.join();
    ::close(in_);
    ::close(stop_);
  }

 private:
  void run() {
    while (readBatch()) {
    }
    out_.Close();
  }

  // Waits for events and passes their names on; false once the source ends.
  bool readBatch() {
    pollfd fds[2] = {{in_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return errno == EINTR;
    // Checked before reading, so a stop wins even while events are pending.
    if (fds[1].revents != 0) return false;
    alignas(inotify_event) char buf[16 * 1024];
    const ssize_t n = ::read(in_, buf, sizeof buf);
    // The descriptor is nonblocking, so a wakeup with nothing left to read polls again instead of
    // ending.
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // Each record is a header followed by len bytes of NUL-padded name. For example, a 16-byte
      // header with len 16 puts the next record 32 bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      std::string name;
      // Events about the whole folder keep the name empty. Entry events without a name are
      // skipped, and strnlen trims the padding.
      if ((ev->mask & kWholeFolder) == 0) {
        if (ev->len == 0) continue;
        name.assign(ev->name, ::strnlen(ev->name, ev->len));
      }
      // Push waits while the queue is full. A failed Push, as once ctx_ is cancelled, ends the
      // source.
      if (out_.Push(ctx_, std::move(name))) return false;
    }
    return true;
  }

  const int in_;
  const int stop_;
  base::Queue<std::string> out_{64};
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread task_;
};

}  // namespace

base::Result<std::unique_ptr<source>> StartInotifySource(const std::shared_ptr<Folder>& folder) {
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return base::PathError("inotify_init1", folder->Path(), errno);
  const int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(in);
    return base::PathError("eventfd", folder->Path(), err);
  }
  base::Error err = folder->WithDescriptor("inotify_add_watch", [in](int fd) {
    // The /proc/self/fd path places the watch on the directory the folder holds open instead of
    // resolving its path again.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::inotify_add_watch(in, path.c_str(), kMask) < 0 ? errno : 0;
  });
  if (err) {
    ::close(in);
    ::close(stop);
    return err;
  }
  return std::unique_ptr<source>(std::make_unique<inotifySource>(in, stop));
}

}  // namespace kiv::kivsync
