#ifndef KIV_KIVSYNC_SEND_FILE_H_
#define KIV_KIVSYNC_SEND_FILE_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/result.h"

namespace kiv::kivsync {

// A file to send, open for reading from its start; closed when destroyed.
// One thread at a time.
class SendFile {
 public:
  virtual ~SendFile() = default;
  // Reads into buf; 0 at the end.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Back to the start.
  virtual base::Error Rewind() = 0;
};

}  // namespace kiv::kivsync

#endif  // KIV_KIVSYNC_SEND_FILE_H_
