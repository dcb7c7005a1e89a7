/*
 * Default behaviour every Conn shares unless overridden, plus ReadFull, which calls Read on the
 * unfilled rest of the buffer until it is full.
 */
#include "net/conn.h"

namespace kiv::net {

base::Error Conn::SetDeadline(Deadline deadline) {
  KIV_RETURN_IF_ERROR(SetReadDeadline(deadline));
  // The write deadline is set only when setting the read deadline succeeded.
  return SetWriteDeadline(deadline);
}

base::Result<size_t> Conn::TryWrite(std::span<const uint8_t>) { return size_t{0}; }

base::Error Conn::WriteString(std::string_view text) {
  return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

base::Error ReadFull(Conn& conn, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    base::Result<size_t> n = conn.Read(buf.subspan(done));
    if (!n.ok()) {
      // End of stream after some bytes becomes ErrUnexpectedEOF; end of stream before any byte,
      // and every other error, pass through unchanged.
      if (done > 0 && n.error().Is(base::ErrEOF())) return base::ErrUnexpectedEOF();
      return n.error();
    }
    done += *n;
  }
  return {};
}

}  // namespace kiv::net
