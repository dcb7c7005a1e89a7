#ifndef KIV_KIVSYNC_FOLDER_H_
#define KIV_KIVSYNC_FOLDER_H_

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "kivsync/platform.h"
#include "kivsync/send_file.h"

namespace kiv::kivsync {

using Digest = std::array<uint8_t, 32>;

// Sentinels the folder's callers compare. A missing name gives
// base::ErrNotExist() and a taken one base::ErrExist(), as the file helpers do.
const base::Error& ErrClosed();       // "file already closed": the folder or temporary file is closed
const base::Error& ErrNameExists();   // "name exists": publishing found the name taken
const base::Error& ErrIsLink();       // "is a link": a link or a file with several names
const base::Error& ErrMoved();        // "sync folder moved or replaced"
const base::Error& ErrAmbiguous();    // "ambiguous case-insensitive sync name"
const base::Error& ErrNotVerified();  // "sync file was not verified"

// One entry of a folder, looked at without following links.
struct Info {
  std::string Name;  // as on disk, with its case
  int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime;
  bool Dir = false;
  bool Link = false;
};

// How a name finds its entry in a folder. AnyCase: the one entry whose name
// equals it without regard to case; two such entries are ErrAmbiguous().
// ExactAmongCases: the same, except that among several such entries the one
// named exactly so (case included) is taken. Only reading uses the latter:
// of files that differ only in case, the one chosen is sent.
enum class Match { AnyCase, ExactAmongCases };

// An open file of a folder, for reading. Closed when destroyed. One thread.
class File final : public SendFile {
 public:
  File(Platform& platform, int fd) : platform_(platform), fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Rewind() override;

 private:
  Platform& platform_;
  const int fd_;
};

class Temp;

// One sync folder held by an open directory descriptor. Every operation works
// relative to it, never follows a link, and first checks that the folder's
// path still leads to the folder that was opened. Names match without regard
// to case. Every operation holds the folder's mutex; callers may hold their
// own lock while calling, never the other way round. Any thread.
class Folder : public std::enable_shared_from_this<Folder> {
 public:
  Folder(Platform& platform, std::string path, int fd) : platform_(platform), path_(std::move(path)), fd_(fd) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // Closes the descriptor once; every later operation fails with ErrClosed().
  void Close();

  const std::string& Path() const { return path_; }

  base::Result<std::vector<Info>> List();
  base::Result<Info> Stat(std::string_view name);
  // A plain file with exactly one name, opened for reading; a link, a file
  // with more names or anything but a plain file is ErrIsLink().
  base::Result<std::pair<std::unique_ptr<File>, Info>> OpenRead(std::string_view name,
                                                                 Match match = Match::AnyCase);
  // Whether OpenRead would succeed now.
  base::Error Settled(std::string_view name, Match match = Match::AnyCase);
  base::Error Remove(std::string_view name);
  // Bytes available to ordinary users on the folder's volume; 0 when unknown.
  uint64_t Free();
  // A new unnamed file in this folder that keeps the folder alive.
  base::Result<std::unique_ptr<Temp>> CreateTemp();
  // Runs use with the folder's open descriptor, under the folder's mutex and
  // after the folder check, for a caller that must name the very folder
  // opened (a watch); use answers 0 or an error number.
  base::Error WithDescriptor(std::string_view op, const std::function<int(int fd)>& use);

 private:
  friend class Temp;

  base::Error CheckLocked();
  base::Result<std::vector<Info>> ListLocked();
  // The entry name stands for under match, with its case on disk.
  base::Result<std::string> FindLocked(std::string_view name, Match match = Match::AnyCase);

  Platform& platform_;
  std::mutex mu_;
  const std::string path_;
  int fd_;               // under mu_
  bool closed_ = false;  // under mu_
};

// Opens base joined with components as a folder: base must be absolute and
// is walked from "/" one component at a time, never through a link (a link
// on the way is ErrIsLink()); each of components is created with mode 0700
// when missing. owner must be empty: this system keeps no agent ownership.
base::Result<std::shared_ptr<Folder>> OpenFolder(const std::string& base, std::string_view owner,
                                                 const std::vector<std::string>& components,
                                                 Platform& platform = SystemPlatform());

// A file being received into a folder: written, verified against the
// digest the sender offered, marked as received and published under its
// name whole, or discarded. Until it is published it has no name a viewer or
// the person at the Mac could see (or one the watchers skip). One task at a
// time; Commit takes the folder's mutex.
class Temp {
 public:
  Temp(std::shared_ptr<Folder> folder, int fd, std::string partName)
      : folder_(std::move(folder)), fd_(fd), partName_(std::move(partName)) {}
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
  ~Temp() { Abort(); }

  // Appends data and makes the file unverified; answers the bytes written.
  base::Result<size_t> Write(std::span<const uint8_t> data);
  // Syncs the file and compares the SHA-256 of its whole content with sum.
  base::Result<bool> Verify(const Digest& sum);
  // Sets the received attribute; a file system without attributes is fine.
  base::Error MarkReceived();
  // Publishes the verified file as name. With replace, a file found under
  // name in any case is replaced in one step, so readers see the old file or
  // the new one and a failure keeps the old one; without, a name found is
  // ErrNameExists(). On a failure the file stays open and unpublished.
  base::Result<Info> Commit(std::string_view name, bool replace);
  // Discards the file unless it was published or discarded already.
  void Abort();

 private:
  base::Error PublishLocked(const std::string& name, const std::string* found);
  base::Error LinkPartLocked(std::string* part);
  Platform& platform() { return folder_->platform_; }

  std::shared_ptr<Folder> folder_;
  int fd_;
  // The name of a named temporary file, where the file system makes no
  // unnamed ones; empty otherwise.
  std::string partName_;
  bool done_ = false;
  bool verified_ = false;
};

// The n-th alternative of name: "report (2).pdf" for report.pdf and 2;
// the name itself for n below 2.
std::string Numbered(std::string_view name, int n);

// The SHA-256 of the file name in folder.
base::Result<Digest> fileSum(Folder& folder, std::string_view name);
// The same, giving up with ctx's error once ctx ends, so a large file's hash
// never holds up whoever ends ctx.
base::Result<Digest> hashFile(Folder& folder, std::string_view name, const base::Context& ctx);

}  // namespace kiv::kivsync

#endif  // KIV_KIVSYNC_FOLDER_H_
