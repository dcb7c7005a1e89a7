#ifndef KIV_HOMEGROUP_BOUNDED_READ_H_
#define KIV_HOMEGROUP_BOUNDED_READ_H_

#include <cstddef>
#include <string>

#include "base/result.h"

namespace kiv::homegroup {

// An open file descriptor, closed when the owner goes. Copy deleted.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads from fd until its end or until max bytes have come, whichever is
// first; so a caller that allows limit bytes asks for limit + 1 and tells a
// file over the limit by its length. A read error reads "read PATH: REASON".
base::Result<std::string> ReadAtMost(const OpenFile& file, const std::string& path, size_t max);

}  // namespace kiv::homegroup

#endif  // KIV_HOMEGROUP_BOUNDED_READ_H_
