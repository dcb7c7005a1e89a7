// The sync folders' calls on Linux: *at() calls with O_NOFOLLOW, unnamed
// files from O_TMPFILE published by linkat through /proc/self/fd, the
// received mark as a user. attribute and free space from fstatvfs.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kivsync/platform.h"

namespace kiv::kivsync {
namespace {

// Users may set only attributes of the user. namespace.
constexpr char kReceivedAttribute[] = "user.net.zav.kivremote.received";

// Turns a syscall's -1/0 result into 0 or the current errno. Every Platform method here answers
// this way: 0 for success, otherwise an error number.
int Errno(int result) { return result < 0 ? errno : 0; }

// modTime is the st_mtim seconds plus nanoseconds, cast to system_clock's duration. For example,
// tv_sec 10 and tv_nsec 500 give 10.0000005 s past the epoch; duration_cast truncates if the clock
// is coarser.
void Fill(const struct stat& st, FileStat* out) {
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->links = st.st_nlink;
  out->mode = st.st_mode;
  out->size = st.st_size;
  out->modTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Every open adds O_NOFOLLOW, so a link as the name fails instead of being followed, and
// O_CLOEXEC, so child processes inherit nothing. EINTR is retried, and *fd is written only on
// success.
int OpenAt(int dir, const std::string& name, int flags, mode_t mode, int* fd) {
  int result;
  do {
    result = openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return errno;
  *fd = result;
  return 0;
}

class LinuxPlatform final : public Platform {
 public:
  int OpenDir(int dir, const std::string& name, int* fd) override {
    // O_DIRECTORY makes a name that is not a directory fail with ENOTDIR.
    return OpenAt(dir, name, O_RDONLY | O_DIRECTORY, 0, fd);
  }

  int MakeDir(int dir, const std::string& name, mode_t mode) override {
    return Errno(mkdirat(dir, name.c_str(), mode));
  }

  int StatAt(int dir, const std::string& name, FileStat* out) override {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW describes a link itself rather than its target, which is what Info.Link
    // relies on.
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return errno;
    Fill(st, out);
    return 0;
  }

  int StatFd(int fd, FileStat* out) override {
    struct stat st {};
    if (fstat(fd, &st) < 0) return errno;
    Fill(st, out);
    return 0;
  }

  // A fresh descriptor for "." is opened because fdopendir takes ownership of it and closedir
  // closes it; the folder's own descriptor and its offset stay untouched.
  int ListNames(int dir, std::vector<std::string>* names) override {
    int fd = -1;
    if (int err = OpenDir(dir, ".", &fd)) return err;
    DIR* stream = fdopendir(fd);
    if (stream == nullptr) {
      const int err = errno;
      close(fd);
      return err;
    }
    std::vector<std::string> found;
    int err = 0;
    for (;;) {
      // readdir answers null both at the end and on error, so errno is cleared first and read
      // afterwards to tell the two apart.
      errno = 0;
      const dirent* entry = readdir(stream);
      if (entry == nullptr) {
        err = errno;
        break;
      }
      const std::string name = entry->d_name;
      if (name != "." && name != "..") found.push_back(name);
    }
    closedir(stream);
    // names is replaced only when the whole listing succeeded.
    if (err == 0) *names = std::move(found);
    return err;
  }

  int OpenRead(int dir, const std::string& name, int* fd) override {
    // O_NONBLOCK lets the open of a FIFO with no writer return at once instead of hanging. The
    // folder then refuses the FIFO as not a plain file.
    return OpenAt(dir, name, O_RDONLY | O_NONBLOCK, 0, fd);
  }

  int Unlink(int dir, const std::string& name) override {
    return Errno(unlinkat(dir, name.c_str(), 0));
  }

  int FreeBytes(int dir, uint64_t* bytes) override {
    struct statvfs st {};
    if (fstatvfs(dir, &st) < 0) return errno;
    *bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return 0;
  }

  int CreateUnnamed(int dir, int* fd) override {
    // O_NOFOLLOW has no meaning for the directory named "." here.
    return OpenAt(dir, ".", O_TMPFILE | O_RDWR, 0600, fd);
  }

  int CreateNamed(int dir, const std::string& name, int* fd) override {
    // O_EXCL makes a taken name fail with EEXIST, so an existing file is never opened as a part
    // file.
    return OpenAt(dir, name, O_CREAT | O_EXCL | O_RDWR, 0600, fd);
  }

  // linkat on the /proc/self/fd entry with AT_SYMLINK_FOLLOW gives the open file, including an
  // O_TMPFILE one, a name in dir. It fails with EEXIST if the name is taken.
  int Link(int fd, int dir, const std::string& name) override {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return Errno(linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW));
  }

  // Both names are in the same directory. RENAME_NOREPLACE fails with EEXIST when the target
  // exists; without it, the target is replaced atomically.
  int Rename(int dir, const std::string& from, const std::string& to, bool noReplace) override {
    return Errno(renameat2(dir, from.c_str(), dir, to.c_str(), noReplace ? RENAME_NOREPLACE : 0));
  }

  int MarkReceived(int fd) override {
    const char one = 0x01;
    return Errno(fsetxattr(fd, kReceivedAttribute, &one, 1, 0));
  }

  int Sync(int fd) override { return Errno(fsync(fd)); }

  // Loops over short writes and EINTR, so on success *written equals data.size().
  int Write(int fd, std::span<const uint8_t> data, size_t* written) override {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<size_t>(n);
    }
    *written = done;
    return 0;
  }

  // Answers the count of a single read, where 0 means end of file; only EINTR is retried.
  int Read(int fd, std::span<uint8_t> buf, size_t* count) override {
    for (;;) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n >= 0) {
        *count = static_cast<size_t>(n);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }

  // lseek's off_t result is reduced to -1 or 0 first, so Errno's int argument cannot truncate an
  // offset.
  int Rewind(int fd) override { return Errno(static_cast<int>(lseek(fd, 0, SEEK_SET) < 0 ? -1 : 0)); }

  void Close(int fd) override { close(fd); }
};

}  // namespace

Platform& SystemPlatform() {
  // A single process-wide instance, constructed on first use.
  static LinuxPlatform platform;
  return platform;
}

// Errors meaning the file system keeps no extended attributes, which the header says MarkReceived
// treats as fine.
bool NoAttributes(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Kernels and file systems without O_TMPFILE answer one of these.
bool NoUnnamedFiles(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

}  // namespace kiv::kivsync
