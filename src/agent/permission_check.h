#ifndef KIV_AGENT_PERMISSION_CHECK_H_
#define KIV_AGENT_PERMISSION_CHECK_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace kiv::agent {

// The single argument that makes the program answer the Accessibility probe.
inline constexpr std::string_view kPermissionCheckArg = "-input-permission-check";

// Keeps at most 64 bytes of what is written to it; a write always reports its
// whole length, so a talkative child never blocks on its output.
class limitedBuffer {
 public:
  static constexpr size_t kLimit = 64;
  size_t Write(std::string_view bytes);
  const std::string& Bytes() const { return kept_; }

 private:
  std::string kept_;
};

// The child side: prints "granted" or "missing" and a line break on standard
// output, as the native layer answers whether this process may post events.
void runPermissionCheck();

// Runs path with the single argument -input-permission-check, its standard
// output kept in a limitedBuffer, and reads its one-word answer: true for
// "granted", false for "missing". The child is killed once limit passes, and
// the wait for its output gives up at most 1 s after that. Errors:
// "permission check timed out after %v", "permission check: %w" for a child
// that could not start, was killed or failed, and
// "permission check: unexpected output".
base::Result<bool> runChildCheck(const std::string& path, base::Duration limit);

// runChildCheck on this process's own executable (/proc/self/exe, never a
// path taken from argv[0]) with a limit of 3 s: the Accessibility gate's
// fresh check. Blocks the calling task.
base::Result<bool> childPermissionCheck();

}  // namespace kiv::agent

#endif  // KIV_AGENT_PERMISSION_CHECK_H_
