/*
 * Builds and writes one shell session's transcript file. NewHeader fills a Header from the
 * viewer's hello and the session, transcriptHead turns it into the head bytes, and transcriptName
 * turns its start time and session ID into a file name. OpenTranscript creates the file, writes
 * and syncs the head, and returns a Transcript whose budget is the limit less the head and the
 * closing notice. Write spends that budget under the lock until it runs out, and Close syncs and
 * closes the file once.
 */
#include "shell/transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/wall_time.h"

namespace kiv::shell {
namespace {

// Written as ViewerFingerprint when the caller passes an empty fingerprint.
constexpr const char* kNoFingerprint =
    "unavailable (unauthenticated transport or no certificate supplied)";
constexpr const char* kTitle = "# Kiv Remote shell transcript";

// Writes all of data; the count written and the error of a failed or cut
// write.
Transcript::written writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    // A write cut by a signal is retried. Any other failure returns the bytes written so far with
    // the error. A zero-byte write would loop forever, so it ends as a short write.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, base::PathError("write", "transcript", errno)};
    if (n == 0) return {done, base::ErrShortWrite()};
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

}  // namespace

const base::Error& ErrTranscriptLimit() {
  // A function-local static, so every call returns the same object; comparing errors by identity
  // relies on that.
  static const base::Error err = base::Error::Sentinel("shell transcript limit reached");
  return err;
}

Header NewHeader(const std::string& viewerFingerprint, const std::string& shellPath,
                 const std::string& user, const proto::Hello& viewerHello,
                 const proto::SessionID& sessionID, std::chrono::system_clock::time_point now) {
  Header h;
  h.StartedUTC = now;
  // Lower-case hex of the ID's bytes: the test's bytes 00, 11, …, ff give
  // 00112233445566778899aabbccddeeff.
  h.SessionID = base::gofmt::Hex(std::span<const uint8_t>(sessionID));
  h.ViewerName = viewerHello.Username;
  h.ViewerHost = viewerHello.Hostname;
  h.ViewerFingerprint = viewerFingerprint.empty() ? kNoFingerprint : viewerFingerprint;
  h.Shell = shellPath;
  h.User = user;
  return h;
}

std::string transcriptHead(const Header& h) {
  base::json::Writer w;
  // IdentityLine is also a JSON member, so the JSON line alone carries the whole header.
  w.BeginObject()
      .Member("IdentityLine", h.IdentityLine)
      .Member("StartedUTC", base::FormatRFC3339Nano(base::WallTime::FromSystem(h.StartedUTC, 0)))
      .Member("SessionID", h.SessionID)
      .Member("ViewerName", h.ViewerName)
      .Member("ViewerHost", h.ViewerHost)
      .Member("ViewerFingerprint", h.ViewerFingerprint)
      .Member("Shell", h.Shell)
      .Member("User", h.User)
      .EndObject();
  std::string head;
  // Without an identity line the head starts at the title; every head line ends in CRLF.
  if (!h.IdentityLine.empty()) head += h.IdentityLine + "\r\n";
  head += std::string(kTitle) + "\r\n";
  head += w.str() + "\r\n";
  return head;
}

std::string transcriptName(const Header& h) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(h.StartedUTC.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(ns / 1000000000);
  long nanos = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before the epoch gives negative nanos, and borrowing
  // one second corrects it: ns = -1 becomes seconds -1 and nanos 999999999.
  if (nanos < 0) {
    seconds--;
    nanos += 1000000000;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[64];
  // Nanoseconds always take nine digits here, unlike the trimmed RFC 3339 time in the head, so
  // 0.12 s is written .120000000.
  snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d.%09ldZ", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, nanos);
  // The same session at the same nanosecond gives the same name, which OpenTranscript's exclusive
  // open refuses.
  return "shell-" + std::string(stamp) + "-" + h.SessionID + ".log";
}

Transcript::Transcript(int fd, std::string path, size_t remaining)
    : Path(std::move(path)), fd_(fd), remaining_(remaining) {}

Transcript::~Transcript() { (void)Close(); }

Transcript::written Transcript::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  // A closed file is refused before the budget is looked at. Once the transcript is limited, every
  // later call returns the limit error with count 0.
  if (closed_) return {0, base::Error("file already closed")};
  if (limited_) return {0, ErrTranscriptLimit()};
  size_t before = remaining_;
  // Only what is left of the budget is written; the notice's bytes were set aside at open, so the
  // notice always fits within the limit.
  size_t take = std::min(remaining_, data.size());
  written w = writeAll(fd_, std::string_view(reinterpret_cast<const char*>(data.data()), take));
  remaining_ -= w.count;
  // A failed write keeps the budget it did not spend and leaves limited_ unset, so a later call
  // writes again.
  if (w.err) return w;
  // The budget is spent when this write used all that remained. With 10 left, a block of 10 or
  // more bytes limits the transcript and a 9-byte block does not. With 0 left, any call limits it
  // at once, even one with no data.
  if (w.count == before) {
    limited_ = true;
    written notice = writeAll(fd_, kLimitNotice);
    // The count covers output bytes only; an error from writing the notice replaces the limit
    // error.
    return {w.count, notice.err ? notice.err : ErrTranscriptLimit()};
  }
  return w;
}

base::Error Transcript::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  // Set before syncing, so a failed sync or close is not tried again and later calls return no
  // error.
  closed_ = true;
  base::Error synced;
  // fsync gives EINVAL or EROFS for descriptors that cannot be synced; those two are not reported.
  if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
    synced = base::PathError("sync", Path, errno);
  }
  base::Error closed;
  if (close(fd_) != 0) closed = base::PathError("close", Path, errno);
  return base::Error::Join({synced, closed});
}

base::Result<std::unique_ptr<Transcript>> OpenTranscript(const std::string& directory,
                                                         const Header& header, size_t limit) {
  std::string head = transcriptHead(header);
  // Checked before the file exists, so a limit that is too small creates nothing.
  if (limit < head.size() + kLimitNotice.size()) return ErrTranscriptLimit();
  std::string path = directory + "/" + transcriptName(header);
  // O_EXCL fails with EEXIST when the name exists, so an existing transcript is never appended to
  // or overwritten.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathError("open", path, errno);
  Transcript::written w = writeAll(fd, head);
  base::Error err = w.err;
  // The head reaches the disk before the Transcript is returned, so the file names the session
  // even when no output follows.
  if (!err && fsync(fd) != 0) err = base::PathError("sync", path, errno);
  if (err) {
    close(fd);
    return err;
  }
  // With limit = head + 58 + 10, Write has 10 bytes left for output.
  return std::unique_ptr<Transcript>(
      new Transcript(fd, path, limit - head.size() - kLimitNotice.size()));
}

}  // namespace kiv::shell
