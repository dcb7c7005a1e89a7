#ifndef KIV_NET_PIPE_H_
#define KIV_NET_PIPE_H_

#include <memory>
#include <utility>

#include "base/error.h"
#include "net/conn.h"

namespace kiv::net {

// "io: read/write on closed pipe": writing to a pipe whose other end is
// closed.
const base::Error& ErrClosedPipe();

// Two connected in-memory Conns with Go's net.Pipe semantics: synchronous and
// unbuffered, so a Write returns once the other end has read every byte (in
// as many Reads as it takes). Deadlines and Close follow Conn; when one end
// closes, the other end reads base::ErrEOF() and writes ErrClosedPipe().
// Writers on one end are served one at a time. Both addresses are "pipe".
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe();

}  // namespace kiv::net

#endif  // KIV_NET_PIPE_H_
