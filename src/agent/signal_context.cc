#include "agent/signal_context.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kiv::agent {
namespace {

std::atomic<int> handlerFd{-1};

void onSignal(int sig) {
  int saved = errno;
  int fd = handlerFd.load();
  if (fd >= 0) {
    char b = static_cast<char>(sig);
    ssize_t n = write(fd, &b, 1);
    (void)n;
  }
  errno = saved;
}

void setAction(void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

SignalContext::SignalContext() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
    // Without a pipe no signal can be caught; the default action stays.
    return;
  }
  handlerFd.store(wake_[1]);
  setAction(onSignal);
  watcher_ = std::thread([this] { watch(); });
}

SignalContext::~SignalContext() {
  if (watcher_.joinable()) {
    char b = 0;
    ssize_t n = write(stop_[1], &b, 1);
    (void)n;
    watcher_.join();
    setAction(SIG_DFL);
    handlerFd.store(-1);
  }
  for (int fd : {wake_[0], wake_[1], stop_[0], stop_[1]}) {
    if (fd >= 0) close(fd);
  }
  cancel_();
}

void SignalContext::watch() {
  pollfd fds[2] = {{wake_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (fds[0].revents) {
      char b[16];
      while (read(wake_[0], b, sizeof b) > 0) {
      }
      cancel_();
    }
  }
}

}  // namespace kiv::agent
