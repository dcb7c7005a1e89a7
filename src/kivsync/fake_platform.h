#ifndef KIV_KIVSYNC_FAKE_PLATFORM_H_
#define KIV_KIVSYNC_FAKE_PLATFORM_H_

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "base/signal.h"
#include "kivsync/platform.h"

namespace kiv::kivsync {

// The system's calls with faults a test sets: each knob, when not 0, is the
// error number its call answers instead of doing anything. calls counts
// every call made. Knobs are set before the folder code runs.
class FaultyPlatform final : public Platform {
 public:
  int renameError = 0;
  int linkError = 0;
  int unlinkError = 0;  // only for the name unlinkName
  std::string unlinkName;
  int unnamedError = 0;
  int attributeError = 0;
  // The first file named pauseName opened for reading holds up whoever
  // closes it, once it has been read: paused is set, and the close waits
  // for resume.
  std::string pauseName;
  base::Event paused;
  base::Event resume;
  std::atomic<int> calls{0};
  // The folder lists its names in byte order, so that a test knows which
  // comes first.
  bool sortNames = false;

  int OpenDir(int dir, const std::string& name, int* fd) override {
    return count().OpenDir(dir, name, fd);
  }
  int MakeDir(int dir, const std::string& name, mode_t mode) override {
    return count().MakeDir(dir, name, mode);
  }
  int StatAt(int dir, const std::string& name, FileStat* out) override {
    return count().StatAt(dir, name, out);
  }
  int StatFd(int fd, FileStat* out) override { return count().StatFd(fd, out); }
  int ListNames(int dir, std::vector<std::string>* names) override {
    const int err = count().ListNames(dir, names);
    if (err == 0 && sortNames) std::sort(names->begin(), names->end());
    return err;
  }
  int OpenRead(int dir, const std::string& name, int* fd) override {
    const int err = count().OpenRead(dir, name, fd);
    std::lock_guard lock(pauseMu_);
    if (err == 0 && !pauseName.empty() && name == pauseName && !pauseTaken_) {
      pauseTaken_ = true;
      pauseFd_ = *fd;
    }
    return err;
  }
  int Unlink(int dir, const std::string& name) override {
    return unlinkError && name == unlinkName ? counted(unlinkError) : count().Unlink(dir, name);
  }
  int FreeBytes(int dir, uint64_t* bytes) override { return count().FreeBytes(dir, bytes); }
  int CreateUnnamed(int dir, int* fd) override {
    return unnamedError ? counted(unnamedError) : count().CreateUnnamed(dir, fd);
  }
  int CreateNamed(int dir, const std::string& name, int* fd) override {
    return count().CreateNamed(dir, name, fd);
  }
  int Link(int fd, int dir, const std::string& name) override {
    return linkError ? counted(linkError) : count().Link(fd, dir, name);
  }
  int Rename(int dir, const std::string& from, const std::string& to, bool noReplace) override {
    return renameError ? counted(renameError) : count().Rename(dir, from, to, noReplace);
  }
  int MarkReceived(int fd) override {
    return attributeError ? counted(attributeError) : count().MarkReceived(fd);
  }
  int Sync(int fd) override { return count().Sync(fd); }
  int Write(int fd, std::span<const uint8_t> data, size_t* written) override {
    return count().Write(fd, data, written);
  }
  int Read(int fd, std::span<uint8_t> buf, size_t* n) override { return count().Read(fd, buf, n); }
  int Rewind(int fd) override { return count().Rewind(fd); }
  void Close(int fd) override {
    bool pause;
    {
      std::lock_guard lock(pauseMu_);
      pause = fd == pauseFd_;
      if (pause) pauseFd_ = -1;
    }
    if (pause) {
      paused.Set();
      resume.WaitSet();
    }
    count().Close(fd);
  }

 private:
  Platform& count() {
    ++calls;
    return SystemPlatform();
  }
  int counted(int err) {
    ++calls;
    return err;
  }

  std::mutex pauseMu_;
  bool pauseTaken_ = false;  // under pauseMu_
  int pauseFd_ = -1;         // under pauseMu_
};

}  // namespace kiv::kivsync

#endif  // KIV_KIVSYNC_FAKE_PLATFORM_H_
