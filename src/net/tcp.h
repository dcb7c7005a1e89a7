#ifndef KIV_NET_TCP_H_
#define KIV_NET_TCP_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "net/conn.h"
#include "net/poll_fd.h"

namespace kiv::net {

// A TCP connection on a non-blocking socket. Any number of threads may call
// it; reads are served one at a time and so are writes, each Write whole.
class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected, non-blocking socket.
  explicit TcpConn(int fd);

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;
  // One send that does not wait for room in the socket buffer.
  base::Result<size_t> TryWrite(std::span<const uint8_t> data) override;
  base::Error Close() override;
  base::Error SetReadDeadline(Deadline deadline) override;
  base::Error SetWriteDeadline(Deadline deadline) override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // Switches Nagle's algorithm off (true) or on. New connections from Dial
  // and Accept start with it off.
  base::Error SetNoDelay(bool noDelay);

 private:
  base::Error OpError(std::string_view op, const base::Error& cause) const;

  PollFd fd_;
  std::mutex readMu_;
  std::mutex writeMu_;
  std::string local_;
  std::string remote_;
};

// A listening TCP socket.
class TcpListener final : public Listener {
 public:
  // Takes ownership of a listening, non-blocking socket.
  explicit TcpListener(int fd);

  // Waits for a connection. Transient failures (an aborted connection, an
  // interrupt, running out of descriptors or memory) are retried, the latter
  // after a back-off of 5 ms doubling up to 1 s. After Close every call gives
  // base::ErrClosed().
  base::Result<std::unique_ptr<Conn>> Accept() override;
  base::Error Close() override;
  std::string Addr() const override { return addr_; }

  // The bound port, useful after listening on port 0.
  uint16_t Port() const { return port_; }

 private:
  PollFd fd_;
  std::mutex acceptMu_;
  std::string addr_;
  uint16_t port_ = 0;
};

// Listens on address ("host:port", "[::]:port", ":port"). An empty host or
// "::" listens on every IPv6 and IPv4 address, falling back to 0.0.0.0 where
// IPv6 is absent. SO_REUSEADDR is set.
base::Result<std::unique_ptr<TcpListener>> ListenTcp(std::string_view address);

// ListenTcp on "[::]:port".
base::Result<std::unique_ptr<TcpListener>> Listen(uint16_t port);

// Connects to address ("host:port"; host a literal or a name) before the
// deadline (Deadline{} for none), trying each resolved address in turn.
base::Result<std::unique_ptr<TcpConn>> DialTcp(std::string_view address, Deadline deadline);

// DialTcp that ctx ends as well: a dial still running when ctx ends fails
// with ctx's error (base::ErrCanceled() or base::ErrDeadlineExceeded()).
base::Result<std::unique_ptr<TcpConn>> DialTcp(const base::Context& ctx, std::string_view address,
                                               Deadline deadline);

}  // namespace kiv::net

#endif  // KIV_NET_TCP_H_
