#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

namespace kiv::base {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kTempAttempts = 10000;

// The system's description of errnum as Go words it: lower case first letter.
std::string Reason(int errnum) {
  const char* desc = strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string text(desc);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error ErrnoError(int errnum) {
  if (errnum == ENOENT) return ErrNotExist();
  if (errnum == EEXIST) return ErrExist();
  return Error::Typed(Errno{errnum}, Reason(errnum));
}

// Closes a descriptor on every way out unless released.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

std::string RandomDigits() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(generator()));
}

// The folder part of path, as Go's filepath.Dir gives it for the simple
// forms used here: "." without a slash, "/" for a file in the root.
std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

struct TempFile {
  int fd;
  std::string path;
};

Result<TempFile> CreateTemp(const std::string& folder, std::string_view pattern) {
  std::string_view prefix = pattern;
  std::string_view suffix;
  if (const size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  const std::string base = folder + "/" + std::string(prefix);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string name = base + RandomDigits() + std::string(suffix);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, std::move(name)};
    if (errno != EEXIST) return PathError("open", name, errno);
  }
  return PathError("createtemp", base + "*" + std::string(suffix), EEXIST);
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes, sets the mode, syncs and closes the temporary file; the errors of
// the first three and of the close come back joined.
Error FillTemp(const TempFile& temp, std::string_view data, mode_t mode) {
  Error err = WriteAll(temp.fd, data, temp.path);
  if (!err && ::fchmod(temp.fd, mode) != 0) err = PathError("chmod", temp.path, errno);
  if (!err && ::fsync(temp.fd) != 0) err = PathError("sync", temp.path, errno);
  Error closeErr;
  if (::close(temp.fd) != 0) closeErr = PathError("close", temp.path, errno);
  return Error::Join({err, closeErr});
}

// Makes a finished rename durable. A failure here cannot undo the rename, so
// it is not reported: the new file is already the one readers see.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Reads at most limit + 1 bytes of the open file fd.
Result<std::string> ReadOpened(int fd, const std::string& path, size_t limit) {
  const size_t want = limit == SIZE_MAX ? limit : limit + 1;
  std::string data;
  size_t total = 0;
  while (total < want) {
    const size_t chunk = std::min(want - total, kReadChunk);
    data.resize(total + chunk);
    const ssize_t n = ::read(fd, data.data() + total, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  data.resize(total);
  if (total > limit) return Error::Wrap(ErrTooLarge(), "read " + path);
  return data;
}

}  // namespace

const Error& ErrNotExist() {
  static const Error& err = *new Error(Error::Typed(Errno{ENOENT}, "file does not exist"));
  return err;
}

const Error& ErrExist() {
  static const Error& err = *new Error(Error::Typed(Errno{EEXIST}, "file already exists"));
  return err;
}

const Error& ErrTooLarge() {
  static const Error& err = *new Error(Error::Sentinel("file too large"));
  return err;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += Reason(errnum);
  return Error::WrapText(ErrnoError(errnum), std::move(text));
}

Error WriteFileAtomic(const std::string& path, std::string_view data, std::string_view pattern,
                      mode_t mode) {
  const TempGuard guard(Folder(path));
  return WriteFileAtomicLocked(path, data, pattern, mode);
}

Error WriteFileAtomicLocked(const std::string& path, std::string_view data, std::string_view pattern,
                            mode_t mode) {
  const std::string folder = Folder(path);
  KIV_ASSIGN_OR_RETURN(const TempFile temp, CreateTemp(folder, pattern));
  if (Error err = FillTemp(temp, data, mode)) {
    ::unlink(temp.path.c_str());
    return err;
  }
  if (::rename(temp.path.c_str(), path.c_str()) != 0) {
    const int errnum = errno;
    ::unlink(temp.path.c_str());
    return PathError("rename", temp.path + " " + path, errnum);
  }
  SyncFolder(folder);
  return {};
}

Error MakeDirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) KIV_RETURN_IF_ERROR(MakeDirs(path.substr(0, start - 1)));
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int errnum = errno;
    // Another creator may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, errnum);
  }
  return {};
}

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  FdCloser closer(fd);
  return ReadOpened(fd, path, limit);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  const Error notRegular("open " + path + ": not a regular file");
  if (fd < 0) return errno == ELOOP ? notRegular : PathError("open", path, errno);
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular;
  return ReadOpened(fd, path, limit);
}

TempGuard::TempGuard(const std::string& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  // Without the lock a cleaner might take a live temporary file for a stale
  // one; the writer then fails and says so, nothing is lost.
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
    }
  }
}

TempGuard::~TempGuard() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Removes the regular files of the open folder fd whose names match pattern.
void RemoveMatching(int fd, std::string_view pattern) {
  const size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) return;
  const std::string_view prefix = pattern.substr(0, star);
  const std::string_view suffix = pattern.substr(star + 1);
  DIR* dir = ::fdopendir(::dup(fd));
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(fd, entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

}  // namespace

void RemoveStaleTemps(const std::string& folder, std::string_view pattern) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  FdCloser closer(fd);
  // A writer at work holds the shared lock: its file is not stale.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
  RemoveMatching(fd, pattern);
}

void RemoveStaleTempsLocked(const std::string& folder, std::string_view pattern) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  FdCloser closer(fd);
  RemoveMatching(fd, pattern);
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  return std::string(home);
}

}  // namespace kiv::base
