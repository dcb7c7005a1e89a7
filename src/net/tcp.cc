/*
 * TCP connections and listeners over non-blocking sockets. TcpConn and TcpListener each hold a
 * PollFd; each operation enters it, loops on the non-blocking system call and waits on EAGAIN,
 * with a per-direction mutex so one call at a time uses each direction. Dialing resolves the
 * address, tries each result with a non-blocking connect and finishes it in FinishConnect, which a
 * deadline or a context's cancellation eventfd can cut short. Errors carry Go-style prefixes
 * naming the operation and addresses.
 */
#include "net/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "net/addr.h"

namespace kiv::net {

namespace {

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Address texts are empty when the socket has no such name, as for a peer of an unconnected
  // socket.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

std::string RemoteText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Any family other than IPv4 is read as IPv6.
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

base::Error SetNoDelayFd(int fd, bool noDelay) {
  int on = noDelay ? 1 : 0;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return base::Error("set tcp nodelay: " + ErrnoText(errno));
  }
  return {};
}

// Failures of one attempt only; Accept retries them at once.
bool Transient(int e) { return e == EINTR || e == ECONNABORTED || e == EPROTO; }

// Descriptor or memory exhaustion; Accept backs off instead of spinning on them.
bool OutOfResources(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

base::Result<AddrInfoPtr> Resolve(const HostPort& hp, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is always digits, so service-name lookup is turned off.
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* out = nullptr;
  std::string port = std::to_string(hp.port);
  // An empty host passes null, which getaddrinfo resolves to the wildcard address with AI_PASSIVE
  // and to loopback without it.
  int rc = getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), port.c_str(), &hints, &out);
  if (rc != 0) return base::Error("lookup " + hp.host + ": " + gai_strerror(rc));
  return AddrInfoPtr(out);
}

base::Result<int> BindListen(int family, const sockaddr* sa, socklen_t len, bool dualStack) {
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Typed keeps the errno with the error so ListenTcp can recognise EAFNOSUPPORT.
  if (fd < 0) return base::Error::Typed(errno, "socket: " + ErrnoText(errno));
  int on = 1;
  // Lets a listener rebind a port that still has connections in TIME_WAIT; a failure here is
  // ignored.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) {
    int v6only = dualStack ? 0 : 1;
    // Off for the dual-stack wildcard so the socket also accepts IPv4 peers as mapped addresses.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (bind(fd, sa, len) != 0 || listen(fd, SOMAXCONN) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Error::Typed(e, ErrnoText(e));
  }
  return fd;
}

// Waits for a non-blocking connect on fd to finish: 0 or the errno of the
// connection, ETIMEDOUT at the deadline, ECANCELED once cancelFd (when not
// -1) becomes readable.
int FinishConnect(int fd, Deadline deadline, int cancelFd) {
  for (;;) {
    int timeout = -1;
    if (deadline != Deadline{}) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      timeout = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
    // With no cancel descriptor only the socket is polled and the second entry is ignored.
    int n = ::poll(p, cancelFd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) return errno;
    // A poll timeout or EINTR loops back, where the deadline check turns a passed deadline into
    // ETIMEDOUT.
    if (n <= 0) continue;
    // Cancellation is checked before the socket's result, so it wins even when the connect
    // finished in the same poll.
    if (cancelFd >= 0 && (p[1].revents & POLLIN)) return ECANCELED;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // Writable means the connect is over; SO_ERROR holds its outcome, 0 on success.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    return soErr;
  }
}

// An eventfd that a context's after-function signals; shared with that
// function so it stays valid however late the function runs.
struct CancelSignal {
  // The eventfd's counter stays set until read, so a Fire before the poll starts is still seen.
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;
  ~CancelSignal() { ::close(fd); }
  void Fire() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
};

base::Result<std::unique_ptr<TcpConn>> Dial(std::string_view address, Deadline deadline, const base::Context* ctx,
                                            int cancelFd) {
  std::string prefix = "dial tcp " + std::string(address);
  base::Result<HostPort> hp = SplitHostPort(address);
  if (!hp.ok()) return base::Error::Wrap(hp.error(), prefix);
  base::Result<AddrInfoPtr> ai = Resolve(*hp, 0);
  if (!ai.ok()) return base::Error::Wrap(ai.error(), prefix);
  base::Error last;
  for (const addrinfo* a = ai->get(); a != nullptr; a = a->ai_next) {
    // Context and deadline are rechecked before each address so a long list stops early.
    if (ctx && ctx->Err()) return base::Error::Wrap(ctx->Err(), prefix);
    if (deadline != Deadline{} && std::chrono::steady_clock::now() >= deadline) {
      return base::Error::Wrap(base::ErrTimeout(), prefix);
    }
    std::string target = SockaddrText(a->ai_addr, a->ai_addrlen);
    int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = base::Error("dial tcp " + target + ": socket: " + ErrnoText(errno));
      continue;
    }
    int e = 0;
    // A non-blocking connect can finish at once (e stays 0) or report EINPROGRESS and be finished
    // by FinishConnect.
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) e = errno;
    if (e == EINPROGRESS) e = FinishConnect(fd, deadline, cancelFd);
    if (e != 0) ::close(fd);
    if (e == 0) {
      static_cast<void>(SetNoDelayFd(fd, true));
      return std::make_unique<TcpConn>(fd);
    }
    // Timeout and cancellation end the whole dial; other failures are remembered and the next
    // address is tried, the last one being returned when none connects.
    if (e == ETIMEDOUT) return base::Error::Wrap(base::ErrTimeout(), "dial tcp " + target);
    if (e == ECANCELED && ctx) return base::Error::Wrap(ctx->Err(), "dial tcp " + target);
    last = base::Error("dial tcp " + target + ": connect: " + ErrnoText(e));
  }
  return last ? last : base::Error(prefix + ": no address");
}

}  // namespace

// Addresses are read once here, so error texts and callers still have them after Close.
TcpConn::TcpConn(int fd) : fd_(fd), local_(LocalText(fd)), remote_(RemoteText(fd)) {}

base::Error TcpConn::OpError(std::string_view op, const base::Error& cause) const {
  // Gives texts such as "read tcp <local>-><remote>" ahead of the cause.
  return base::Error::Wrap(cause, std::string(op) + " tcp " + local_ + "->" + remote_);
}

base::Result<size_t> TcpConn::Read(std::span<uint8_t> buf) {
  // Holding the PollCall keeps Close from releasing the descriptor while recv uses its number.
  PollCall call(fd_);
  if (call.error()) return OpError("read", call.error());
  if (buf.empty()) return size_t{0};
  std::lock_guard lock(readMu_);
  for (;;) {
    // Checked on every pass so a close or deadline that woke Wait is reported instead of another
    // recv.
    if (base::Error err = fd_.Check(Direction::kRead)) return OpError("read", err);
    ssize_t n = ::recv(fd_.Fd(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    // An orderly shutdown by the peer is returned as plain ErrEOF, without the operation prefix.
    if (n == 0) return base::ErrEOF();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return OpError("read", base::Error(ErrnoText(errno)));
    if (base::Error err = fd_.Wait(Direction::kRead)) return OpError("read", err);
  }
}

base::Error TcpConn::Write(std::span<const uint8_t> data) {
  PollCall call(fd_);
  if (call.error()) return OpError("write", call.error());
  std::lock_guard lock(writeMu_);
  size_t done = 0;
  while (done < data.size()) {
    if (base::Error err = fd_.Check(Direction::kWrite)) return OpError("write", err);
    // MSG_NOSIGNAL turns a write to a reset peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd_.Fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      // Partial sends advance done; the loop ends only when every byte is sent or on error.
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return OpError("write", base::Error(ErrnoText(errno)));
    if (base::Error err = fd_.Wait(Direction::kWrite)) return OpError("write", err);
  }
  return {};
}

base::Result<size_t> TcpConn::TryWrite(std::span<const uint8_t> data) {
  PollCall call(fd_);
  if (call.error()) return OpError("write", call.error());
  // A Write holding the lock means taking bytes would wait, so 0 is returned instead of blocking.
  std::unique_lock lock(writeMu_, std::try_to_lock);
  if (!lock.owns_lock()) return size_t{0};
  for (;;) {
    // One non-blocking send with no deadline check; it may take only part of data.
    ssize_t n = ::send(fd_.Fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return OpError("write", base::Error(ErrnoText(errno)));
  }
}

base::Error TcpConn::Close() { return OpError("close", fd_.Close()); }

base::Error TcpConn::SetReadDeadline(Deadline deadline) {
  PollCall call(fd_);
  if (call.error()) return OpError("set", call.error());
  fd_.SetDeadline(Direction::kRead, deadline);
  return {};
}

base::Error TcpConn::SetWriteDeadline(Deadline deadline) {
  PollCall call(fd_);
  if (call.error()) return OpError("set", call.error());
  fd_.SetDeadline(Direction::kWrite, deadline);
  return {};
}

base::Error TcpConn::SetNoDelay(bool noDelay) {
  PollCall call(fd_);
  if (call.error()) return OpError("set", call.error());
  return SetNoDelayFd(fd_.Fd(), noDelay);
}

TcpListener::TcpListener(int fd) : fd_(fd), addr_(LocalText(fd)), port_(LocalPort(fd)) {}

base::Result<std::unique_ptr<Conn>> TcpListener::Accept() {
  PollCall call(fd_);
  if (call.error()) return call.error();
  std::lock_guard lock(acceptMu_);
  // Backoff runs 5, 10, 20 and so on up to 1000 ms across consecutive resource failures, and Sleep
  // lets Close cut a wait short.
  std::chrono::milliseconds backoff(0);
  for (;;) {
    if (base::Error err = fd_.Check(Direction::kRead)) return err;
    int fd = accept4(fd_.Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      static_cast<void>(SetNoDelayFd(fd, true));
      return std::unique_ptr<Conn>(std::make_unique<TcpConn>(fd));
    }
    int e = errno;
    if (Transient(e)) continue;
    if (OutOfResources(e)) {
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      KIV_RETURN_IF_ERROR(fd_.Sleep(Direction::kRead, backoff));
      continue;
    }
    if (e != EAGAIN && e != EWOULDBLOCK) return base::Error("accept tcp " + addr_ + ": " + ErrnoText(e));
    KIV_RETURN_IF_ERROR(fd_.Wait(Direction::kRead));
  }
}

base::Error TcpListener::Close() { return fd_.Close(); }

base::Result<std::unique_ptr<TcpListener>> ListenTcp(std::string_view address) {
  KIV_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(address));
  auto fail = [&](const base::Error& cause) {
    return base::Error::Wrap(cause, "listen tcp " + std::string(address));
  };
  // An empty host or "::" binds the IPv6 wildcard in dual-stack mode; when the system has no IPv6,
  // EAFNOSUPPORT leads to the IPv4 wildcard instead.
  if (hp.host.empty() || hp.host == "::") {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(hp.port);
    base::Result<int> fd = BindListen(AF_INET6, reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
    const int* e = fd.ok() ? nullptr : fd.error().As<int>();
    if (e && *e == EAFNOSUPPORT) {
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = htons(hp.port);
      fd = BindListen(AF_INET, reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
    }
    if (!fd.ok()) return fail(fd.error());
    return std::make_unique<TcpListener>(*fd);
  }
  base::Result<AddrInfoPtr> ai = Resolve(hp, AI_PASSIVE);
  if (!ai.ok()) return fail(ai.error());
  const addrinfo* a = ai->get();
  // Only the first resolved address is bound.
  base::Result<int> fd = BindListen(a->ai_family, a->ai_addr, a->ai_addrlen, false);
  if (!fd.ok()) return fail(fd.error());
  return std::make_unique<TcpListener>(*fd);
}

base::Result<std::unique_ptr<TcpListener>> Listen(uint16_t port) {
  return ListenTcp("[::]:" + std::to_string(port));
}

base::Result<std::unique_ptr<TcpConn>> DialTcp(std::string_view address, Deadline deadline) {
  return Dial(address, deadline, nullptr, -1);
}

base::Result<std::unique_ptr<TcpConn>> DialTcp(const base::Context& ctx, std::string_view address,
                                               Deadline deadline) {
  // Shared with the after-function so the eventfd stays open even if that function runs after this
  // call has returned.
  auto cancel = std::make_shared<CancelSignal>();
  base::StopFunc stop = base::AfterFunc(ctx, [cancel] { cancel->Fire(); });
  base::Result<std::unique_ptr<TcpConn>> conn = Dial(address, deadline, &ctx, cancel->fd);
  // If stop returns false while the dial succeeded and the context has ended, the context's error
  // is returned and the new connection is destroyed with the result.
  if (!stop() && conn.ok() && ctx.Err()) return base::Error::Wrap(ctx.Err(), "dial tcp " + std::string(address));
  return conn;
}

}  // namespace kiv::net
