/*
 * Fills a buffer of max bytes from the descriptor in as many reads as it takes, stopping early at
 * end of file.
 */
#include "homegroup/bounded_read.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace kiv::homegroup {

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::string> ReadAtMost(const OpenFile& file, const std::string& path, size_t max) {
  std::string data(max, '\0');
  size_t got = 0;
  while (got < max) {
    const ssize_t n = ::read(file.fd(), data.data() + got, max - got);
    // A read cut short by a signal is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

}  // namespace kiv::homegroup
