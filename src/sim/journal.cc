#include "sim/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/files.h"

namespace kiv::sim {

namespace {

// A journal's file, opened at its first line and kept for the process's
// life; fd is -1 when nothing is journalled there.
struct JournalFile {
  int fd = -1;
  bool writeFailed = false;
};

// One write, so that the text never mixes with other lines of standard error.
void tell(const std::string& path, const std::string& what) {
  const std::string line = "sim: journal " + path + ": " + what + "\n";
  ssize_t n = write(STDERR_FILENO, line.data(), line.size());
  static_cast<void>(n);
}

std::string openError(int err) {
  switch (err) {
    case ELOOP:
      return "it is a symbolic link";
    case ENOENT:
      return "its folder does not exist";
    case EISDIR:
      return "it is a folder";
    case ENXIO:  // a FIFO without a reader, or a socket
      return "it is not a regular file";
    default:
      return std::string("open: ") + std::strerror(err);
  }
}

// The journal's descriptor, or -1 after telling why there is none. Only a
// regular file of this process's user is written, made private: a link
// could send the lines into another file, a FIFO or a device could block
// the main thread or swallow them.
int openJournal(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                0600);
  if (fd < 0) {
    tell(path, openError(errno) + "; nothing is journalled there");
    return -1;
  }
  struct stat st;
  std::string refused;
  if (fstat(fd, &st) != 0) {
    refused = std::string("fstat: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = "it is not a regular file";
  } else if (st.st_uid != geteuid()) {
    refused = "it belongs to another user";
  } else if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
    refused = std::string("fchmod: ") + std::strerror(errno);
  }
  if (!refused.empty()) {
    close(fd);
    tell(path, refused + "; nothing is journalled there");
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<base::json::Json> SimScriptMember(std::string_view member) {
  const char* path = std::getenv("KIV_SIM");
  if (!path || !*path) return std::nullopt;
  base::Result<std::string> text = base::ReadFileLimited(path, 1 << 20);
  if (!text.ok()) return std::nullopt;
  base::Result<base::json::Json> doc = base::json::Parse(*text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  base::Result<base::json::Object> root = base::json::Object::From(*doc);
  if (!root.ok()) return std::nullopt;
  const base::json::Json* found = root->Find(member);
  if (found == nullptr || !found->is_object()) return std::nullopt;
  return *found;
}

void AppendJournalLine(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  static std::mutex mu;
  // Never destroyed: journals are written while the process ends.
  static auto* files = new std::map<std::string, JournalFile>();
  std::lock_guard<std::mutex> lock(mu);
  auto [it, fresh] = files->try_emplace(path);
  JournalFile& file = it->second;
  if (fresh) file.fd = openJournal(path);
  if (file.fd < 0) return;
  const std::string out = line + "\n";
  ssize_t written = write(file.fd, out.data(), out.size());
  if (written == static_cast<ssize_t>(out.size()) || file.writeFailed) return;
  file.writeFailed = true;
  tell(path, std::string("write: ") + (written < 0 ? std::strerror(errno) : "short write") +
                 "; lines are lost");
}

}  // namespace kiv::sim
