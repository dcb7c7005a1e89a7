#ifndef KIV_SHELL_FAKE_PROCESS_TABLE_H_
#define KIV_SHELL_FAKE_PROCESS_TABLE_H_

#include <signal.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/process_table.h"

namespace kiv::shell {

// A process table for tests: processes are added and changed by hand, a
// signal is recorded and, when it is SIGKILL (or SIGHUP to a process that
// does not ignore it), ends the process. onList runs at the start of every
// List call, so a test can change the table while terminate walks it.
class FakeProcessTable final : public ProcessTable {
 public:
  struct Sent {
    pid_t pid;
    StartTime start;
    int sig;
    bool operator==(const Sent&) const = default;
  };

  void Add(const procEntry& e, std::string token = "", bool ignoresHangup = false) {
    std::lock_guard lock(mu_);
    procs_[e.pid] = {e, std::move(token), ignoresHangup};
  }
  void Remove(pid_t pid) {
    std::lock_guard lock(mu_);
    procs_.erase(pid);
  }
  void SetOnList(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    onList_ = std::move(fn);
  }
  std::vector<Sent> Signals() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int Lists() const {
    std::lock_guard lock(mu_);
    return lists_;
  }

  std::vector<procEntry> List(uid_t uid) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      lists_++;
      hook = onList_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    std::vector<procEntry> out;
    for (const auto& [pid, p] : procs_) {
      if (p.entry.uid == uid) out.push_back(p.entry);
    }
    return out;
  }

  std::optional<procEntry> Find(pid_t pid) override {
    std::lock_guard lock(mu_);
    auto it = procs_.find(pid);
    if (it == procs_.end()) return std::nullopt;
    return it->second.entry;
  }

  bool HasToken(pid_t pid, std::string_view token) override {
    std::lock_guard lock(mu_);
    auto it = procs_.find(pid);
    return it != procs_.end() && !it->second.token.empty() && it->second.token == token;
  }

  void Signal(pid_t pid, StartTime start, int sig) override {
    std::lock_guard lock(mu_);
    auto it = procs_.find(pid);
    if (it == procs_.end() || !(it->second.entry.start == start)) return;
    sent_.push_back({pid, start, sig});
    if (sig == SIGKILL || (sig == SIGHUP && !it->second.ignoresHangup)) {
      it->second.entry.zombie = true;
    }
  }

 private:
  struct proc {
    procEntry entry;
    std::string token;
    bool ignoresHangup = false;
  };
  mutable std::mutex mu_;
  std::map<pid_t, proc> procs_;
  std::vector<Sent> sent_;
  std::function<void()> onList_;
  int lists_ = 0;
};

}  // namespace kiv::shell

#endif  // KIV_SHELL_FAKE_PROCESS_TABLE_H_
