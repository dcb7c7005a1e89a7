#ifndef KIV_NET_POLL_FD_H_
#define KIV_NET_POLL_FD_H_

#include <chrono>
#include <mutex>

#include "base/error.h"
#include "net/conn.h"

namespace kiv::net {

// The two directions of a socket, each with its own deadline and waiter.
enum class Direction { kRead = 0, kWrite = 1 };

// A non-blocking descriptor shared by the threads that use it, with the
// waiting, deadline and close rules of Conn. Each direction has an eventfd
// that wakes a blocked waiter when Close or a new deadline arrives. The
// descriptor itself is closed only once no call is inside Enter/Leave, so a
// call never operates on a number that Close has already released.
class PollFd {
 public:
  // Takes ownership of fd, which must be non-blocking.
  explicit PollFd(int fd);
  PollFd(const PollFd&) = delete;
  PollFd& operator=(const PollFd&) = delete;
  ~PollFd();

  // Brackets every call that uses Fd(): Enter fails with base::ErrClosed()
  // after Close; each successful Enter needs one Leave.
  base::Error Enter();
  void Leave();

  int Fd() const { return fd_; }

  // Fails with base::ErrClosed() after Close and base::ErrTimeout() when the
  // direction's deadline has passed; otherwise none.
  base::Error Check(Direction dir);

  // Check, then blocks until the descriptor is ready in that direction, the
  // deadline passes, the deadline changes or Close is called. Returns none
  // when the caller should retry its operation.
  base::Error Wait(Direction dir);

  // Sleeps for up to d; Close cuts it short and returns base::ErrClosed().
  base::Error Sleep(Direction dir, std::chrono::milliseconds d);

  // Sets the direction's deadline and wakes its waiter.
  void SetDeadline(Direction dir, Deadline deadline);

  // Marks the descriptor closed, wakes both waiters and releases the
  // descriptor once no call is inside. A second Close gives base::ErrClosed().
  base::Error Close();

 private:
  int PollTimeout(Direction dir);
  void Wake(Direction dir);
  void Drain(Direction dir);

  int fd_;
  int wake_[2];
  std::mutex mu_;
  Deadline deadline_[2];
  bool closed_ = false;
  bool released_ = false;
  int active_ = 0;
};

// RAII for Enter/Leave.
class PollCall {
 public:
  explicit PollCall(PollFd& fd) : fd_(fd), err_(fd.Enter()) {}
  PollCall(const PollCall&) = delete;
  PollCall& operator=(const PollCall&) = delete;
  ~PollCall() {
    if (!err_) fd_.Leave();
  }
  const base::Error& error() const { return err_; }

 private:
  PollFd& fd_;
  base::Error err_;
};

// "strerror text" of errno value e, in Go's wording (lower case).
std::string ErrnoText(int e);

}  // namespace kiv::net

#endif  // KIV_NET_POLL_FD_H_
