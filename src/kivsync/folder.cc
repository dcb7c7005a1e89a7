/*
 * Opens a sync folder by absolute path without passing through links, and does each later
 * operation relative to its directory descriptor after CheckLocked confirms the path still leads
 * to the same directory. Lookups by name are case-insensitive: FindLocked maps a requested name to
 * the one entry matching it, failing on none or several. Incoming data goes to a Temp, an unnamed
 * file or one with a temporary part name, which must be verified against a digest before Commit
 * publishes it under the sync name while holding the folder's mutex. Numbered and hashFile help
 * callers choose alternative names and hash stored files.
 */
#include "kivsync/folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/unicode.h"
#include "kivsync/hash.h"
#include "net/crypto.h"
#include "proto/sync.h"

namespace kiv::kivsync {
namespace {

constexpr size_t kHashPiece = 256 * 1024;
constexpr int kNameTries = 3;

bool ValidComponent(std::string_view name) {
  // A component is non-empty, not "." or "..", and contains neither a slash nor a NUL byte; the
  // two-character view makes the NUL part of the search set.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

const base::Error& ErrInvalidComponent() {
  static const base::Error err = base::Error::Sentinel("invalid path component");
  return err;
}

// The path with "." and empty elements dropped and ".." resolved lexically,
// as an absolute path.
std::vector<std::string> CleanElements(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    // Worked example: "/a/./b/../c" gives {"a", "c"}; a ".." above the root is dropped because out
    // is empty.
    if (element == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.emplace_back(element);
  }
  return out;
}

std::string Join(const std::vector<std::string>& elements) {
  std::string out;
  for (const std::string& e : elements) out += "/" + e;
  // An empty element list, the root, joins to "/".
  return out.empty() ? "/" : out;
}

// A fresh temporary name: "~kivsync-", 16 hexadecimal digits, ".part".
std::string PartName() { return "~kivsync-" + net::HexEncode(net::RandomBytes(8)) + ".part"; }

Info InfoOf(const std::string& name, const FileStat& st) {
  return Info{name, st.size, st.modTime, S_ISDIR(st.mode), S_ISLNK(st.mode)};
}

// Opens the directory at path (clean elements) from "/" one component at a
// time, never through a link.
base::Result<int> Walk(Platform& platform, const std::vector<std::string>& elements) {
  int fd = -1;
  if (int err = platform.OpenDir(AT_FDCWD, "/", &fd)) return base::PathError("open", "/", err);
  std::string sofar;
  for (const std::string& element : elements) {
    sofar += "/" + element;
    int next = -1;
    const int err = platform.OpenDir(fd, element, &next);
    // A failed open is told apart: if the element stats as a link the error is ErrIsLink wrapped
    // with the path so far, otherwise the open's own error.
    if (err != 0) {
      FileStat st;
      const bool link = platform.StatAt(fd, element, &st) == 0 && S_ISLNK(st.mode);
      platform.Close(fd);
      if (link) return base::Error::Wrap(ErrIsLink(), sofar);
      return base::PathError("open", sofar, err);
    }
    // Each parent descriptor is closed once its child is open, so one is held at a time; the last
    // is returned and the caller owns it.
    platform.Close(fd);
    fd = next;
  }
  return fd;
}

// Opens or creates the folder component inside dir.
base::Result<int> OpenComponent(Platform& platform, int dir, const std::string& name) {
  if (!ValidComponent(name)) return ErrInvalidComponent();
  int fd = -1;
  int err = platform.OpenDir(dir, name, &fd);
  // A missing component is created with mode 0700; EEXIST, when it appeared in between, is
  // accepted and the directory opened again.
  if (err == ENOENT) {
    err = platform.MakeDir(dir, name, 0700);
    if (err == 0 || err == EEXIST) err = platform.OpenDir(dir, name, &fd);
  }
  if (err == 0) return fd;
  FileStat st;
  if (platform.StatAt(dir, name, &st) == 0 && S_ISLNK(st.mode)) return ErrIsLink();
  return base::PathError("open", name, err);
}

}  // namespace

const base::Error& ErrClosed() {
  static const base::Error err = base::Error::Sentinel("file already closed");
  return err;
}

const base::Error& ErrNameExists() {
  static const base::Error err = base::Error::Sentinel("name exists");
  return err;
}

const base::Error& ErrIsLink() {
  static const base::Error err = base::Error::Sentinel("is a link");
  return err;
}

const base::Error& ErrMoved() {
  static const base::Error err = base::Error::Sentinel("sync folder moved or replaced");
  return err;
}

const base::Error& ErrAmbiguous() {
  static const base::Error err = base::Error::Sentinel("ambiguous case-insensitive sync name");
  return err;
}

const base::Error& ErrNotVerified() {
  static const base::Error err = base::Error::Sentinel("sync file was not verified");
  return err;
}

File::~File() { platform_.Close(fd_); }

base::Result<size_t> File::Read(std::span<uint8_t> buf) {
  size_t n = 0;
  if (int err = platform_.Read(fd_, buf, &n)) return base::PathError("read", "sync file", err);
  return n;
}

base::Error File::Rewind() {
  if (int err = platform_.Rewind(fd_)) return base::PathError("seek", "sync file", err);
  return base::Error();
}

base::Result<std::shared_ptr<Folder>> OpenFolder(const std::string& base, std::string_view owner,
                                                 const std::vector<std::string>& components,
                                                 Platform& platform) {
  if (!owner.empty()) return base::Error("POSIX agent ownership is unsupported");
  if (!base.starts_with("/")) return base::Error("folder path must be absolute");
  std::vector<std::string> elements = CleanElements(base);
  KIV_ASSIGN_OR_RETURN(int fd, Walk(platform, elements));
  for (const std::string& component : components) {
    base::Result<int> next = OpenComponent(platform, fd, component);
    // The parent is closed whether or not the child opened, so a failure leaks no descriptor; the
    // error is wrapped with the failing component.
    platform.Close(fd);
    if (!next.ok()) return base::Error::Wrap(next.error(), component);
    fd = *next;
    elements.push_back(component);
  }
  // The stored path joins the cleaned base with the components, e.g. base "/x/../y" with {"a"}
  // gives "/y/a"; CheckLocked walks it again later.
  return std::make_shared<Folder>(platform, Join(elements), fd);
}

Folder::~Folder() { Close(); }

void Folder::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Close may run more than once; the destructor calls it, and later operations see closed_ and
  // return ErrClosed.
  if (closed_) return;
  closed_ = true;
  platform_.Close(fd_);
  fd_ = -1;
}

base::Error Folder::WithDescriptor(std::string_view op, const std::function<int(int fd)>& use) {
  std::lock_guard lock(mu_);
  KIV_RETURN_IF_ERROR(CheckLocked());
  if (int err = use(fd_)) return base::PathError(op, path_, err);
  return {};
}

base::Error Folder::CheckLocked() {
  if (closed_) return ErrClosed();
  // Re-walks the stored path and compares device and inode with the held descriptor: a path that
  // now ends in a link yields that error, any other failure or a different directory ErrMoved.
  base::Result<int> fd = Walk(platform_, CleanElements(path_));
  if (!fd.ok()) return fd.error().Is(ErrIsLink()) ? fd.error() : ErrMoved();
  FileStat now;
  FileStat opened;
  const bool same = platform_.StatFd(*fd, &now) == 0 && platform_.StatFd(fd_, &opened) == 0 &&
                    now.dev == opened.dev && now.ino == opened.ino;
  platform_.Close(*fd);
  return same ? base::Error() : ErrMoved();
}

base::Result<std::vector<Info>> Folder::ListLocked() {
  std::vector<std::string> names;
  if (int err = platform_.ListNames(fd_, &names)) return base::PathError("readdir", path_, err);
  std::vector<Info> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    FileStat st;
    const int err = platform_.StatAt(fd_, name, &st);
    // An entry removed between listing and stat is skipped rather than failing the whole list.
    if (err == ENOENT) continue;
    if (err != 0) return base::PathError("lstat", path_ + "/" + name, err);
    out.push_back(InfoOf(name, st));
  }
  return out;
}

base::Result<std::string> Folder::FindLocked(std::string_view name, Match match) {
  KIV_ASSIGN_OR_RETURN(std::vector<Info> entries, ListLocked());
  const std::string want = base::unicode::ToLower(name);
  std::string found;
  // Worked example: asking for "a.txt" among "A.txt" and "a.txt" counts two matches with exact
  // set; ExactAmongCases returns "a.txt", any other match mode ErrAmbiguous. A single match
  // returns its stored spelling, whatever case was asked.
  size_t matches = 0;
  bool exact = false;
  for (const Info& entry : entries) {
    if (base::unicode::ToLower(entry.Name) != want) continue;
    ++matches;
    if (entry.Name == name) exact = true;
    found = entry.Name;
  }
  if (matches == 0) return base::ErrNotExist();
  if (matches == 1) return found;
  if (match == Match::ExactAmongCases && exact) return std::string(name);
  return ErrAmbiguous();
}

base::Result<std::vector<Info>> Folder::List() {
  std::lock_guard<std::mutex> lock(mu_);
  KIV_RETURN_IF_ERROR(CheckLocked());
  return ListLocked();
}

// Names are checked before anything touches the file system, so a name that
// is not one component never reaches a system call.
base::Result<Info> Folder::Stat(std::string_view name) {
  if (!ValidComponent(name)) return ErrInvalidComponent();
  std::lock_guard<std::mutex> lock(mu_);
  KIV_RETURN_IF_ERROR(CheckLocked());
  KIV_ASSIGN_OR_RETURN(std::string found, FindLocked(name));
  FileStat st;
  if (int err = platform_.StatAt(fd_, found, &st)) return base::PathError("lstat", path_ + "/" + found, err);
  return InfoOf(found, st);
}

base::Result<std::pair<std::unique_ptr<File>, Info>> Folder::OpenRead(std::string_view name, Match match) {
  if (!ValidComponent(name)) return ErrInvalidComponent();
  std::lock_guard<std::mutex> lock(mu_);
  KIV_RETURN_IF_ERROR(CheckLocked());
  KIV_ASSIGN_OR_RETURN(std::string found, FindLocked(name, match));
  int fd = -1;
  if (int err = platform_.OpenRead(fd_, found, &fd)) {
    if (err == ELOOP) return ErrIsLink();
    return base::PathError("open", path_ + "/" + found, err);
  }
  auto file = std::make_unique<File>(platform_, fd);
  FileStat st;
  if (int err = platform_.StatFd(fd, &st)) return base::PathError("fstat", path_ + "/" + found, err);
  // Only a regular file with exactly one hard link is returned; anything else, such as a file with
  // a second name, is reported as ErrIsLink.
  if (!S_ISREG(st.mode) || st.links != 1) return ErrIsLink();
  return std::pair{std::move(file), InfoOf(found, st)};
}

// Succeeds only when the name opens as OpenRead allows; the opened file is closed again at once.
base::Error Folder::Settled(std::string_view name, Match match) { return OpenRead(name, match).error(); }

base::Error Folder::Remove(std::string_view name) {
  if (!ValidComponent(name)) return ErrInvalidComponent();
  std::lock_guard<std::mutex> lock(mu_);
  KIV_RETURN_IF_ERROR(CheckLocked());
  KIV_ASSIGN_OR_RETURN(std::string found, FindLocked(name));
  if (int err = platform_.Unlink(fd_, found)) return base::PathError("unlink", path_ + "/" + found, err);
  return base::Error();
}

uint64_t Folder::Free() {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t bytes = 0;
  // Any check or query failure reports 0 free bytes rather than an error.
  if (CheckLocked() || platform_.FreeBytes(fd_, &bytes) != 0) return 0;
  return bytes;
}

base::Result<std::unique_ptr<Temp>> Folder::CreateTemp() {
  const std::string_view prefix = "create unnamed sync temporary file";
  std::lock_guard<std::mutex> lock(mu_);
  KIV_RETURN_IF_ERROR(base::Error::Wrap(CheckLocked(), prefix));
  int fd = -1;
  const int err = platform_.CreateUnnamed(fd_, &fd);
  // An unnamed file gets an empty part name; the Temp holds a shared pointer to the folder, which
  // keeps the folder alive while it exists.
  if (err == 0) return std::make_unique<Temp>(shared_from_this(), fd, std::string());
  if (!NoUnnamedFiles(err)) return base::Error::Wrap(base::PathError("open", path_, err), prefix);
  // Without unnamed files the file keeps its temporary name, which the
  // watchers skip, until it is published or discarded.
  for (int i = 0; i < kNameTries; ++i) {
    std::string part = PartName();
    const int created = platform_.CreateNamed(fd_, part, &fd);
    // A name collision retries with a fresh random name up to kNameTries times, then gives
    // ErrExist.
    if (created == EEXIST) continue;
    if (created != 0) return base::Error::Wrap(base::PathError("open", path_ + "/" + part, created), prefix);
    return std::make_unique<Temp>(shared_from_this(), fd, std::move(part));
  }
  return base::Error::Wrap(base::ErrExist(), prefix);
}

base::Result<size_t> Temp::Write(std::span<const uint8_t> data) {
  if (done_) return ErrClosed();
  // Any write invalidates an earlier Verify, so Commit needs a verify after the last write.
  verified_ = false;
  size_t written = 0;
  if (int err = platform().Write(fd_, data, &written)) return base::PathError("write", "sync temporary file", err);
  return written;
}

base::Result<bool> Temp::Verify(const Digest& sum) {
  if (done_) return ErrClosed();
  // Syncing and then rewinding makes the hash cover the bytes read back from the file, from its
  // start.
  if (int err = platform().Sync(fd_)) return base::PathError("sync", "sync temporary file", err);
  if (int err = platform().Rewind(fd_)) return base::PathError("seek", "sync temporary file", err);
  Hasher hasher;
  std::vector<uint8_t> buf(kHashPiece);
  for (;;) {
    size_t n = 0;
    if (int err = platform().Read(fd_, buf, &n)) return base::PathError("read", "sync temporary file", err);
    if (n == 0) break;
    hasher.Update(std::span(buf.data(), n));
  }
  verified_ = hasher.Final() == sum;
  return verified_;
}

base::Error Temp::MarkReceived() {
  if (done_) return ErrClosed();
  const int err = platform().MarkReceived(fd_);
  // An error that NoAttributes accepts counts as success.
  if (err == 0 || NoAttributes(err)) return base::Error();
  return base::PathError("setxattr", "sync temporary file", err);
}

base::Result<Info> Temp::Commit(std::string_view name, bool replace) {
  if (done_) return ErrClosed();
  // Unverified data is refused, and the name must pass ValidSyncName before the folder is locked.
  if (!verified_) return ErrNotVerified();
  if (!proto::ValidSyncName(name)) return base::Error("invalid sync name");
  Folder& folder = *folder_;
  std::lock_guard<std::mutex> lock(folder.mu_);
  KIV_RETURN_IF_ERROR(folder.CheckLocked());
  const std::string given(name);
  base::Result<std::string> found = folder.FindLocked(name);
  // An existing entry matching case-insensitively blocks the commit unless replace; any lookup
  // error other than not-exist, such as ErrAmbiguous, is returned.
  if (found.ok() && !replace) return ErrNameExists();
  if (!found.ok() && !found.error().Is(base::ErrNotExist())) return found.error();
  KIV_RETURN_IF_ERROR(PublishLocked(given, found.ok() ? &*found : nullptr));
  FileStat st;
  const int err = platform().StatFd(fd_, &st);
  // Once published the Temp is done even if fstat fails, and its part name is cleared so Abort
  // removes nothing.
  done_ = true;
  partName_.clear();
  platform().Close(fd_);
  if (err != 0) return base::PathError("fstat", folder.path_ + "/" + given, err);
  return Info{given, st.size, st.modTime, false, false};
}

base::Error Temp::LinkPartLocked(std::string* part) {
  // A named Temp already has its part name; an unnamed one is linked under a fresh part name,
  // retried up to kNameTries times.
  if (!partName_.empty()) {
    *part = partName_;
    return base::Error();
  }
  for (int i = 0; i < kNameTries; ++i) {
    *part = PartName();
    const int err = platform().Link(fd_, folder_->fd_, *part);
    if (err == EEXIST) continue;
    if (err != 0) return base::PathError("link", folder_->path_ + "/" + *part, err);
    return base::Error();
  }
  return base::ErrExist();
}

// A new name is taken in one step that fails when it exists. A replacement
// first gives the file a temporary name and then renames it over the old
// file, so the old file stays until the new one is in its place; a failure
// on the way leaves the folder as it was.
base::Error Temp::PublishLocked(const std::string& name, const std::string* found) {
  Platform& sys = platform();
  const int dir = folder_->fd_;
  const std::string where = folder_->path_ + "/" + name;
  if (found == nullptr) {
    // For a new name an unnamed file is linked straight to it and a named one renamed with
    // noReplace; EEXIST from either becomes ErrNameExists.
    const int err = partName_.empty() ? sys.Link(fd_, dir, name) : sys.Rename(dir, partName_, name, true);
    if (err == EEXIST) return ErrNameExists();
    if (err != 0) return base::PathError("link", where, err);
    return base::Error();
  }
  std::string part;
  KIV_RETURN_IF_ERROR(LinkPartLocked(&part));
  // Same spelling renames over the old file; a different case renames with noReplace, then unlinks
  // the old spelling, so replacing "A.txt" with "a.txt" leaves only "a.txt".
  const bool sameCase = *found == name;
  const int err = sys.Rename(dir, part, name, !sameCase);
  if (err != 0) {
    // Only a part name linked for this call is removed; a named Temp keeps its own part name.
    if (partName_.empty()) sys.Unlink(dir, part);
    if (err == EEXIST) return ErrNameExists();
    return base::PathError("rename", where, err);
  }
  if (sameCase) return base::Error();
  const int unlinked = sys.Unlink(dir, *found);
  // ENOENT means the old spelling is already gone, which counts as success.
  if (unlinked == 0 || unlinked == ENOENT) return base::Error();
  // Two names for one file would make every later lookup ambiguous: take the
  // new one back, keeping the old file.
  if (partName_.empty()) {
    sys.Unlink(dir, name);
  } else {
    sys.Rename(dir, name, partName_, true);
  }
  return base::PathError("unlink", folder_->path_ + "/" + *found, unlinked);
}

void Temp::Abort() {
  if (done_) return;
  done_ = true;
  if (!partName_.empty()) {
    std::lock_guard<std::mutex> lock(folder_->mu_);
    // The part name is unlinked only while the folder is still open; the descriptor is closed in
    // either case.
    if (!folder_->closed_) platform().Unlink(folder_->fd_, partName_);
  }
  platform().Close(fd_);
}

std::string Numbered(std::string_view name, int n) {
  if (n < 2) return std::string(name);
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view stem = name;
  std::string_view ext;
  // Worked example: Numbered("dir/a.tar.gz", 3) gives "dir/a.tar (3).gz"; a dot at the start of
  // the last element, as in ".bashrc", is no extension, giving ".bashrc (3)"; n below 2 returns
  // the name unchanged.
  if (dot != std::string_view::npos && dot > start) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

base::Result<Digest> fileSum(Folder& folder, std::string_view name) {
  return hashFile(folder, name, base::Context::Background());
}

base::Result<Digest> hashFile(Folder& folder, std::string_view name, const base::Context& ctx) {
  KIV_ASSIGN_OR_RETURN(auto opened, folder.OpenRead(name));
  Hasher hasher;
  std::vector<uint8_t> buf(kHashPiece);
  for (;;) {
    // The context is checked before each 256 KiB piece, so cancellation stops hashing between
    // reads.
    if (base::Error err = ctx.Err()) return err;
    KIV_ASSIGN_OR_RETURN(size_t n, opened.first->Read(buf));
    if (n == 0) break;
    hasher.Update(std::span(buf.data(), n));
  }
  return hasher.Final();
}

}  // namespace kiv::kivsync
