#ifndef KIV_SHELL_TRANSCRIPT_H_
#define KIV_SHELL_TRANSCRIPT_H_

#include <chrono>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "proto/hello.h"

namespace kiv::shell {

// The largest transcript file, head and closing notice included.
inline constexpr size_t kTranscriptLimit = 16 * 1024 * 1024;

// The notice that ends a transcript whose budget ran out; the session's
// viewer gets it too.
inline constexpr std::string_view kLimitNotice =
    "\r\n[Kiv Remote: transcript limit reached; session ended.]\r\n";

// "shell transcript limit reached", compared by identity.
const base::Error& ErrTranscriptLimit();

// Who connected, when, and what ran: the head of a transcript.
struct Header {
  std::string IdentityLine;
  std::chrono::system_clock::time_point StartedUTC;
  std::string SessionID;
  std::string ViewerName;
  std::string ViewerHost;
  std::string ViewerFingerprint;
  std::string Shell;
  std::string User;
};

// The header of a session of this viewer, started now (UTC); the caller
// sets IdentityLine.
Header NewHeader(const std::string& viewerFingerprint, const std::string& shellPath,
                 const std::string& user, const proto::Hello& viewerHello,
                 const proto::SessionID& sessionID,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The head bytes: identity line, title and the header as one JSON line.
std::string transcriptHead(const Header& header);

// The file name of a header's transcript.
std::string transcriptName(const Header& header);

// One session's transcript file: the output exactly as the viewer received
// it, capped at limit bytes in all. The file holds the session's output in
// clear by design; it is mode 0600 and never logged. Write and Close take
// its lock, so any thread may call them.
class Transcript {
 public:
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  struct written {
    size_t count = 0;
    base::Error err;
  };
  // Appends what fits of data. Once the budget is used up the notice is
  // appended and ErrTranscriptLimit() returned, with the count written;
  // "file already closed" after Close.
  written Write(std::span<const uint8_t> data);

  // Syncs and closes the file once; later calls return no error.
  base::Error Close();

  const std::string Path;

 private:
  friend base::Result<std::unique_ptr<Transcript>> OpenTranscript(const std::string&, const Header&,
                                                                  size_t);
  Transcript(int fd, std::string path, size_t remaining);

  std::mutex mu_;
  int fd_;
  size_t remaining_;
  bool limited_ = false;
  bool closed_ = false;
};

// Creates the transcript of header in directory (exclusive, mode 0600),
// writes its head and syncs it. An existing name is an error; so is a limit
// too small for the head and the notice.
base::Result<std::unique_ptr<Transcript>> OpenTranscript(const std::string& directory,
                                                         const Header& header,
                                                         size_t limit = kTranscriptLimit);

}  // namespace kiv::shell

#endif  // KIV_SHELL_TRANSCRIPT_H_
