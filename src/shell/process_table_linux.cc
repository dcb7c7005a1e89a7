#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/process_table.h"

namespace kiv::shell {
namespace {

// Environments are bounded by the kernel's argument limits; more than this
// is not read.
constexpr size_t kEnvironLimit = 4 << 20;
constexpr std::string_view kTokenName = "KIV_REMOTE_SHELL_SESSION=";

// The whole of a small /proc file, at most limit bytes; false when it
// cannot be read.
bool readProcFile(const std::string& path, size_t limit, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char chunk[4096];
  bool ok = true;
  while (out->size() < limit) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// tty_nr of /proc/PID/stat packs the device number as the kernel does:
// minor's low byte, major, then minor's upper bits.
uint64_t ttyDevice(uint64_t ttyNr) {
  if (ttyNr == 0) return 0;
  unsigned major = static_cast<unsigned>((ttyNr >> 8) & 0xfff);
  unsigned minor = static_cast<unsigned>((ttyNr & 0xff) | ((ttyNr >> 12) & 0xfff00));
  return makedev(major, minor);
}

StartTime startOf(uint64_t ticks) {
  static const long hz = sysconf(_SC_CLK_TCK);
  auto perSecond = static_cast<uint64_t>(hz > 0 ? hz : 100);
  return {static_cast<int64_t>(ticks / perSecond),
          static_cast<int64_t>((ticks % perSecond) * 1000000 / perSecond)};
}

// Fields after the command name, which may hold blanks and parentheses and
// so is skipped up to its last ")": state (3), ppid (4), pgrp (5), tty_nr
// (7) and starttime (22).
bool parseStat(const std::string& text, procEntry* e) {
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char* p = text.c_str() + close + 2;
  char state = *p++;
  uint64_t fields[20] = {};
  for (int i = 0; i < 20; i++) {
    char* end = nullptr;
    fields[i] = std::strtoull(p, &end, 10);
    if (end == p) return false;
    p = end;
  }
  // fields[0] is field 4 (ppid), so field N is fields[N - 4].
  e->zombie = state == 'Z' || state == 'X';
  e->ppid = static_cast<pid_t>(fields[0]);
  e->pgrp = static_cast<pid_t>(fields[1]);
  e->tty = ttyDevice(fields[3]);
  e->start = startOf(fields[18]);
  return true;
}

bool realUid(const std::string& status, uid_t* uid) {
  size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  char* end = nullptr;
  const char* p = status.c_str() + at + 5;
  unsigned long n = std::strtoul(p, &end, 10);
  if (end == p) return false;
  *uid = static_cast<uid_t>(n);
  return true;
}

std::optional<procEntry> readEntry(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string stat, status;
  procEntry e;
  e.pid = pid;
  if (!readProcFile(dir + "/stat", 4096, &stat) || !parseStat(stat, &e)) return std::nullopt;
  if (!readProcFile(dir + "/status", 65536, &status) || !realUid(status, &e.uid)) {
    return std::nullopt;
  }
  return e;
}

class linuxTable final : public ProcessTable {
 public:
  std::vector<procEntry> List(uid_t uid) override {
    std::vector<procEntry> list;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return list;
    while (dirent* entry = readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
      std::optional<procEntry> e = readEntry(static_cast<pid_t>(pid));
      if (e && e->uid == uid) list.push_back(*e);
    }
    closedir(proc);
    return list;
  }

  std::optional<procEntry> Find(pid_t pid) override {
    if (pid <= 0) return std::nullopt;
    return readEntry(pid);
  }

  bool HasToken(pid_t pid, std::string_view token) override {
    std::string env;
    if (!readProcFile("/proc/" + std::to_string(pid) + "/environ", kEnvironLimit, &env)) {
      return false;
    }
    std::string want = std::string(kTokenName) + std::string(token);
    size_t at = 0;
    while (at < env.size()) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (end == at) return false;
      if (std::string_view(env).substr(at, end - at) == want) return true;
      at = end + 1;
    }
    return false;
  }

  void Signal(pid_t pid, StartTime start, int sig) override {
    int fd = pidfd_open(pid, 0);
    if (fd < 0) return;
    // The descriptor holds the process it was opened on; checking the start
    // time after opening proves that process is the member.
    std::optional<procEntry> now = readEntry(pid);
    if (now && now->start == start) (void)pidfd_send_signal(fd, sig, nullptr, 0);
    close(fd);
  }
};

}  // namespace

ProcessTable& SystemProcessTable() {
  static linuxTable table;
  return table;
}

}  // namespace kiv::shell
