/*
 * Descriptor bookkeeping for sockets: callers bracket use with Enter and Leave, loop on a
 * non-blocking call, and on EAGAIN call Wait, which polls the socket together with that
 * direction's eventfd. SetDeadline and Close write to those eventfds, so a poll already in
 * progress returns and the caller's next Check sees the new state.
 */
#include "net/poll_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cctype>
#include <cstring>

namespace kiv::net {

namespace {

int Index(Direction dir) { return static_cast<int>(dir); }

}  // namespace

std::string ErrnoText(int e) {
  char buf[256];
  const char* text = strerror_r(e, buf, sizeof buf);
  std::string out(text);
  // Lower-cases the first letter to match Go's wording, so "Connection refused" becomes
  // "connection refused".
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

PollFd::PollFd(int fd) : fd_(fd) {
  for (int& w : wake_) w = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

PollFd::~PollFd() {
  if (!released_) ::close(fd_);
  for (int w : wake_) {
    if (w >= 0) ::close(w);
  }
}

base::Error PollFd::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return base::ErrClosed();
  ++active_;
  return {};
}

void PollFd::Leave() {
  std::lock_guard lock(mu_);
  // The last call to leave after Close does the deferred close of the descriptor.
  if (--active_ == 0 && closed_ && !released_) {
    ::close(fd_);
    released_ = true;
  }
}

base::Error PollFd::Check(Direction dir) {
  std::lock_guard lock(mu_);
  if (closed_) return base::ErrClosed();
  Deadline d = deadline_[Index(dir)];
  if (d != Deadline{} && std::chrono::steady_clock::now() >= d) return base::ErrTimeout();
  return {};
}

int PollFd::PollTimeout(Direction dir) {
  Deadline d;
  {
    std::lock_guard lock(mu_);
    d = deadline_[Index(dir)];
  }
  if (d == Deadline{}) return -1;
  // Rounded up so poll does not wake just before the deadline and spin: 2.3 ms left gives 3.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(d - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

base::Error PollFd::Wait(Direction dir) {
  KIV_RETURN_IF_ERROR(Check(dir));
  pollfd fds[2] = {{fd_, static_cast<short>(dir == Direction::kRead ? POLLIN : POLLOUT), 0},
                   {wake_[Index(dir)], POLLIN, 0}};
  int n = ::poll(fds, 2, PollTimeout(dir));
  // EINTR, a timeout and a wake all return none; the caller's retry then runs Check, which reports
  // any timeout or close.
  if (n < 0 && errno != EINTR) return base::Error("net: poll: " + ErrnoText(errno));
  // Reading the eventfd resets its counter, so one wake does not make every later poll return at
  // once.
  if (n > 0 && (fds[1].revents & POLLIN)) Drain(dir);
  return {};
}

base::Error PollFd::Sleep(Direction dir, std::chrono::milliseconds d) {
  KIV_RETURN_IF_ERROR(Check(dir));
  pollfd fds[1] = {{wake_[Index(dir)], POLLIN, 0}};
  // Closed state is read again after the sleep, since the wake may have come from Close.
  if (::poll(fds, 1, static_cast<int>(d.count())) > 0) Drain(dir);
  std::lock_guard lock(mu_);
  return closed_ ? base::ErrClosed() : base::Error();
}

void PollFd::SetDeadline(Direction dir, Deadline deadline) {
  {
    std::lock_guard lock(mu_);
    // Writers that set the same deadline before every frame would otherwise
    // pay a wake-up, and their own next poll a spurious return, each time.
    if (deadline_[Index(dir)] == deadline) return;
    deadline_[Index(dir)] = deadline;
  }
  Wake(dir);
}

base::Error PollFd::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrClosed();
    closed_ = true;
    // With calls still inside, the descriptor stays open until the last Leave.
    if (active_ == 0) {
      ::close(fd_);
      released_ = true;
    }
  }
  Wake(Direction::kRead);
  Wake(Direction::kWrite);
  return {};
}

void PollFd::Wake(Direction dir) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[Index(dir)], &one, sizeof one);
}

void PollFd::Drain(Direction dir) {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wake_[Index(dir)], &count, sizeof count);
}

}  // namespace kiv::net
