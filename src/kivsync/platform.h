#ifndef KIV_KIVSYNC_PLATFORM_H_
#define KIV_KIVSYNC_PLATFORM_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kiv::kivsync {

// What the system reports of one file, never following a link.
struct FileStat {
  dev_t dev = 0;
  ino_t ino = 0;
  nlink_t links = 0;
  mode_t mode = 0;
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime;
};

// The system calls of the sync folders, each relative to an open directory
// descriptor and never following a symbolic link. Every call answers 0 or the
// system's error number and leaves the outputs alone on an error. The
// folder code calls only these, so tests can put faults between it and the
// system. Any thread.
class Platform {
 public:
  virtual ~Platform() = default;

  // The directory name in dir (AT_FDCWD with an absolute name for the root),
  // read-only, close-on-exec; a link is refused.
  virtual int OpenDir(int dir, const std::string& name, int* fd) = 0;
  // Creates the directory name in dir with mode.
  virtual int MakeDir(int dir, const std::string& name, mode_t mode) = 0;
  virtual int StatAt(int dir, const std::string& name, FileStat* out) = 0;
  virtual int StatFd(int fd, FileStat* out) = 0;
  // Every name in the directory but "." and "..", read through a descriptor
  // of its own.
  virtual int ListNames(int dir, std::vector<std::string>* names) = 0;
  // name in dir, read-only and non-blocking, close-on-exec.
  virtual int OpenRead(int dir, const std::string& name, int* fd) = 0;
  virtual int Unlink(int dir, const std::string& name) = 0;
  // The space on dir's volume that ordinary users may fill.
  virtual int FreeBytes(int dir, uint64_t* bytes) = 0;
  // A new file in dir without a name, read-write, mode 0600, close-on-exec.
  virtual int CreateUnnamed(int dir, int* fd) = 0;
  // A new file name in dir, created exclusively, read-write, mode 0600,
  // close-on-exec.
  virtual int CreateNamed(int dir, const std::string& name, int* fd) = 0;
  // Gives the open file fd the name name in dir; EEXIST when it is taken.
  virtual int Link(int fd, int dir, const std::string& name) = 0;
  // Renames from to to in dir; with noReplace, EEXIST when to is taken.
  virtual int Rename(int dir, const std::string& from, const std::string& to, bool noReplace) = 0;
  // Sets the received attribute on the open file.
  virtual int MarkReceived(int fd) = 0;
  virtual int Sync(int fd) = 0;
  virtual int Write(int fd, std::span<const uint8_t> data, size_t* written) = 0;
  // Reads into buf; *count 0 is the end of the file.
  virtual int Read(int fd, std::span<uint8_t> buf, size_t* count) = 0;
  virtual int Rewind(int fd) = 0;
  virtual void Close(int fd) = 0;
};

// The system's own calls.
Platform& SystemPlatform();

// Whether err means that the file system keeps no extended attributes.
bool NoAttributes(int err);

// Whether err means that the file system makes no unnamed files.
bool NoUnnamedFiles(int err);

}  // namespace kiv::kivsync

#endif  // KIV_KIVSYNC_PLATFORM_H_
