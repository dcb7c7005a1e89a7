#include "profile/watch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/signal.h"
#include "profile/native.h"

namespace kiv::profile {
namespace {

constexpr size_t kReadSize = 256;

// The reader's side of one watch. The reader thread owns the descriptors
// and the native watcher and releases them as it leaves.
struct Reader {
  int readFd = -1;
  int writeFd = -1;
  kiv_profile_watcher* native = nullptr;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<Notices> notices = std::make_shared<Notices>(1);
  base::Event hookDone;
  std::thread thread;
  std::once_flag stopOnce;

  ~Reader() {
    if (thread.joinable()) thread.join();
  }

  void Run(const base::StopFunc& stopHook) {
    uint8_t buf[kReadSize];
    while (!ctx.Err()) {
      const ssize_t n = read(readFd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      notices->TryPush(Notice{});
    }
    if (!stopHook()) hookDone.WaitSet();
    kiv_profile_watch_stop(native);
    close(readFd);
    close(writeFd);
  }
};

void ClosePair(const int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

base::Error SystemError(std::string_view call, int errnum) {
  return base::Error(fmt::format("profile: {}: {}", call, std::strerror(errnum)));
}

}  // namespace

const base::Error& ErrNotificationsUnavailable() {
  static const base::Error& err =
      *new base::Error(base::Error::Sentinel("native profile notifications unavailable"));
  return err;
}

base::Result<Watch> Changes(const base::Context& ctx) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return SystemError("pipe", errno);
  const int flags = fcntl(fds[1], F_GETFL);
  if (flags < 0 || fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    const int errnum = errno;
    ClosePair(fds);
    return SystemError("fcntl", errnum);
  }
  kiv_profile_watcher* native = kiv_profile_watch(fds[1]);
  if (native == nullptr) {
    ClosePair(fds);
    return ErrNotificationsUnavailable();
  }
  auto reader = std::make_shared<Reader>();
  reader->readFd = fds[0];
  reader->writeFd = fds[1];
  reader->native = native;
  std::tie(reader->ctx, reader->cancel) = base::WithCancel(ctx);
  Reader* raw = reader.get();
  // The hook wakes a blocked read once the watch's context ends.
  base::StopFunc stopHook = base::AfterFunc(reader->ctx, [raw] {
    const char one = 1;
    [[maybe_unused]] const ssize_t n = write(raw->writeFd, &one, 1);
    raw->hookDone.Set();
  });
  reader->thread = std::thread([raw, stopHook] { raw->Run(stopHook); });
  Watch watch;
  watch.Changes = reader->notices;
  watch.Stop = [reader] {
    std::call_once(reader->stopOnce, [&] {
      reader->cancel();
      reader->thread.join();
    });
  };
  return watch;
}

base::Error Publish(const base::Context& ctx, const std::shared_ptr<Notices>& notices,
                    base::Duration debounce, const std::function<proto::Profile()>& collect,
                    const std::function<base::Error(const proto::Profile&)>& send, base::Clock& clock) {
  std::string last;
  auto publishOnce = [&]() -> base::Error {
    if (base::Error err = ctx.Err()) return err;
    proto::Profile p = collect();
    std::sort(p.Disks.begin(), p.Disks.end(),
              [](const proto::Disk& a, const proto::Disk& b) { return a.Mount < b.Mount; });
    if (base::Error err = p.Validate()) return err;
    std::string json = p.JSON();
    if (json == last) return base::Error();
    if (base::Error err = send(p)) return err;
    last = std::move(json);
    return base::Error();
  };
  // Stands in for an absent channel: it never signals and is never closed.
  Notices never(1);
  Notices& changes = notices ? *notices : never;
  KIV_RETURN_IF_ERROR(publishOnce());
  for (;;) {
    std::optional<Notice> notice;
    if (base::Wait(ctx.Done(), changes.Receive(&notice)) == 0) return ctx.Err();
    if (!notice) return base::Error();
    base::Alarm alarm(clock, debounce);
    if (base::Wait(ctx.Done(), alarm) == 0) {
      alarm.Stop();
      return ctx.Err();
    }
    while (changes.TryPop()) {
    }
    if (changes.IsClosed()) return base::Error();
    KIV_RETURN_IF_ERROR(publishOnce());
  }
}

}  // namespace kiv::profile
