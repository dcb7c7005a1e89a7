#ifndef KIV_BASE_LOG_H_
#define KIV_BASE_LOG_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace kiv::base {

// Writes one line to the process log: the local date and time to the
// microsecond ("2006/01/02 15:04:05.000000 "), the text and a line feed
// unless the text ends in one. A line feed inside the text (as in a joined
// error) is written as "; ", so that no line goes without its date. The line
// leaves in one write, so lines from different threads never mix. Safe from
// any thread.
void Log(std::string_view text);

// Log with a fmt format, e.g. Logf("[AGENT] listening on {}", port). The
// Go-style texts come from base/gofmt.h.
template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Sends the log to fd from now on (standard error, fd 2, at start). The
// caller keeps ownership and must not close fd before the log is switched
// away from it.
void SetLogFd(int fd);

// Opens path for appending, creating it with mode 0600, and sends the log to
// it; the log owns the file and closes it when the output is switched again.
// On failure the output stays as it was.
Error SetLogFile(const std::string& path);

// Drops every line from now on.
void SetLogDiscard();

// Collects the log's lines in memory while it lives, for tests; output
// switched by the calls above takes over from it. The previous output comes
// back when the capture ends, unless the output was switched meanwhile.
// Only one capture is meant to be active at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The texts logged so far, without the time stamp and the line feed.
  std::vector<std::string> Lines() const;

  // Waits until a logged text contains part or the timeout passes; true when
  // one does. For output that other threads produce.
  bool WaitFor(std::string_view part, std::chrono::milliseconds timeout) const;

  // Called by the logger with each text.
  void Add(std::string text);

 private:
  bool HasLocked(std::string_view part) const;

  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
};

}  // namespace kiv::base

#endif  // KIV_BASE_LOG_H_
