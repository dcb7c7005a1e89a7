#ifndef KIV_NET_CONN_H_
#define KIV_NET_CONN_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kiv::net {

// An absolute point on the steady clock. The zero value (Deadline{}) means no
// deadline; a deadline in the past makes the next call fail at once.
using Deadline = std::chrono::steady_clock::time_point;

// The deadline that d from now gives.
inline Deadline After(std::chrono::steady_clock::duration d) {
  return std::chrono::steady_clock::now() + d;
}

// A bidirectional byte stream with Go's net.Conn semantics. Read and Write
// block; each direction has its own deadline, and a deadline set while a call
// is blocked applies to that call. A deadline that passes fails the call with
// base::ErrTimeout() and leaves the connection usable once a new deadline is
// set. Close may be called from any thread and wakes every blocked call with
// base::ErrClosed(); every call after Close fails the same way. One reader
// and one writer may run at the same time; implementations say when more
// writers are allowed.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  virtual ~Conn() = default;

  // Reads at least one byte into buf and returns how many; the end of the
  // stream is base::ErrEOF(). An empty buf returns 0 at once.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;

  // Writes all of data or fails; on failure an unknown prefix may have been
  // sent.
  virtual base::Error Write(std::span<const uint8_t> data) = 0;

  // Closes the connection and wakes blocked calls. A second Close returns
  // base::ErrClosed().
  virtual base::Error Close() = 0;

  // Writes what the connection takes at once and returns how many bytes
  // that was, 0 when taking any would mean waiting (a full socket buffer,
  // another write in progress). For the last bytes before a Close, which
  // must never wait. A connection that cannot tell takes nothing.
  virtual base::Result<size_t> TryWrite(std::span<const uint8_t> data);

  virtual base::Error SetReadDeadline(Deadline deadline) = 0;
  virtual base::Error SetWriteDeadline(Deadline deadline) = 0;

  // Both deadlines at once.
  virtual base::Error SetDeadline(Deadline deadline);

  // Address texts in Go's form: "192.0.2.1:4771", "[::1]:4771".
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // Convenience wrappers over the byte-span calls.
  base::Error WriteString(std::string_view text);
};

// Reads exactly buf.size() bytes. A stream that ends before the first byte
// gives base::ErrEOF(), one that ends part way base::ErrUnexpectedEOF().
base::Error ReadFull(Conn& conn, std::span<uint8_t> buf);

// A source of incoming connections. Close may be called from any thread and
// wakes a blocked Accept, which then fails with base::ErrClosed().
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  virtual ~Listener() = default;

  // Waits for the next connection.
  virtual base::Result<std::unique_ptr<Conn>> Accept() = 0;

  // Stops accepting; a second Close returns base::ErrClosed().
  virtual base::Error Close() = 0;

  // The address listened on, in the form of Conn's addresses.
  virtual std::string Addr() const = 0;
};

}  // namespace kiv::net

#endif  // KIV_NET_CONN_H_
