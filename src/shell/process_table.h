#ifndef KIV_SHELL_PROCESS_TABLE_H_
#define KIV_SHELL_PROCESS_TABLE_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kiv::shell {

// When a process started, as the kernel's process table records it. With
// the pid it names one process for good: a pid alone may be reused.
struct StartTime {
  int64_t Seconds = 0;
  int64_t Micros = 0;
  bool operator==(const StartTime&) const = default;
};

// The terminal device of a session that has none.
inline constexpr uint64_t kNoTerminal = 0x80000000;

// One process as the table saw it at one moment.
struct procEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  // The controlling terminal's device number (st_rdev form); 0 for none.
  uint64_t tty = 0;
  StartTime start;
  bool zombie = false;
  uid_t uid = 0;
};

// The process table the tree rules read, and the one way they signal: the
// system's, or a fake for tests. Nothing here fails outward: a table that
// cannot be read is empty, a process that cannot be inspected has no token,
// a vanished process is not found. Any thread.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Every process whose real user ID is uid.
  virtual std::vector<procEntry> List(uid_t uid) = 0;
  // The process pid, of any user, when it exists.
  virtual std::optional<procEntry> Find(pid_t pid) = 0;
  // Whether the environment of pid holds exactly
  // "KIV_REMOTE_SHELL_SESSION=" + token.
  virtual bool HasToken(pid_t pid, std::string_view token) = 0;
  // Sends sig to pid only while it is the process that started at start;
  // errors are ignored.
  virtual void Signal(pid_t pid, StartTime start, int sig) = 0;
};

// The kernel's table (/proc), signalling through a process descriptor taken
// before the start time is checked again, so a pid reused in between is
// never signalled.
ProcessTable& SystemProcessTable();

}  // namespace kiv::shell

#endif  // KIV_SHELL_PROCESS_TABLE_H_
