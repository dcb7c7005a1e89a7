#ifndef KIV_BASE_FILES_H_
#define KIV_BASE_FILES_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

// File helpers. Their errors read as Go's path errors do, "OP PATH: REASON"
// ("open /x/settings.json: no such file or directory"), with the reason in
// lower case; callers add their component's prefix when they pass one on.
namespace kiv::base {

// The detail of an error that came from the operating system, found in a
// chain with As<Errno>().
struct Errno {
  int code;
};

// Sentinels found with Is() in the errors of these helpers (and of
// PathError): a missing file (ENOENT), an existing one (EEXIST), and a file
// over the limit of ReadFileLimited. The first two carry their Errno.
const Error& ErrNotExist();  // "file does not exist"
const Error& ErrExist();     // "file already exists"
const Error& ErrTooLarge();  // "file too large"

// "OP PATH: REASON" for the error number errnum, REASON being the system's
// description in lower case; As<Errno>() finds errnum in it.
Error PathError(std::string_view op, std::string_view path, int errnum);

// Replaces path with data so that readers see the old file or the new one,
// never a part: a new temporary file in the same folder, named by pattern
// with its last "*" replaced by random digits (appended when there is none)
// and created exclusively with mode 0600, is written, set to mode, synced,
// closed and renamed over path, and the folder is synced. On any failure the
// temporary file is removed and the old file is left as it was.
Error WriteFileAtomic(const std::string& path, std::string_view data,
                      std::string_view pattern = ".tmp-*", mode_t mode = 0600);

// WriteFileAtomic for a writer that holds an exclusive flock on the folder
// already, which keeps RemoveStaleTemps away as a TempGuard would (a
// TempGuard of its own would wait for that lock for ever).
Error WriteFileAtomicLocked(const std::string& path, std::string_view data,
                            std::string_view pattern = ".tmp-*", mode_t mode = 0600);

// Creates path and its missing parents with mode 0700; an existing folder is
// no error, an existing file that is not a folder is.
Error MakeDirs(const std::string& path);

// The whole file when it holds at most limit bytes. Reads at most limit + 1
// bytes, so a large file costs no more than that; a larger file gives an
// error that Is() ErrTooLarge(), a missing one an error that Is()
// ErrNotExist().
Result<std::string> ReadFileLimited(const std::string& path, size_t limit);

// Like ReadFileLimited, for a file that only this program writes: the path
// is opened without waiting (a FIFO or a device never holds the caller) and
// without following a link, and anything but a regular file gives the error
// "open PATH: not a regular file".
Result<std::string> ReadRegularFile(const std::string& path, size_t limit);

// Held by a writer while its temporary file in folder exists (a shared lock
// on the folder), so that RemoveStaleTemps leaves that file alone.
// WriteFileAtomic holds one itself.
class TempGuard {
 public:
  explicit TempGuard(const std::string& folder);
  ~TempGuard();
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;

 private:
  int fd_;
};

// Removes the regular files in folder whose names match pattern ("*" for
// any text of at least one character without a slash): the temporary files
// of writers that died before they could remove them. Does nothing while any
// writer holds a TempGuard on the folder; errors are ignored, the files then
// wait for the next call.
void RemoveStaleTemps(const std::string& folder, std::string_view pattern);

// RemoveStaleTemps for a caller that holds an exclusive flock on the folder
// already, taken by every writer of these files (WriteFileAtomicLocked's
// callers): with that lock held, no file of the pattern is still being
// written.
void RemoveStaleTempsLocked(const std::string& folder, std::string_view pattern);

// The user's home folder from $HOME, or "$HOME is not defined".
Result<std::string> HomeDir();

}  // namespace kiv::base

#endif  // KIV_BASE_FILES_H_
