#ifndef KIV_KIVSYNC_WATCHER_H_
#define KIV_KIVSYNC_WATCHER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/signal.h"
#include "kivsync/folder.h"

namespace kiv::kivsync {

// What a watcher reports of one file: how it looks now, or, when Gone, how
// it looked when last reported.
struct Change : Info {
  bool Gone = false;
  // The other files of the folder whose names differ from Name only in case,
  // in the folder's order. A viewer's file system cannot hold them beside
  // Name, so they are not reported while Name is there.
  std::vector<std::string> Others;
};

// Names pending at most; further new names are ignored until they change
// again.
inline constexpr size_t kMaxPending = 1024;

// Where a watcher's events come from: names with changes, the empty name
// asking for a look at the whole folder. The source closes names when it
// ends by itself.
class source {
 public:
  virtual ~source() = default;
  virtual base::Queue<std::string>& names() = 0;
  // Ends the source and waits for its task; once, from one thread.
  virtual void close() = 0;
};

// The kernel's file events of folder: one watch on the very directory the
// folder opened (not on a path that may have moved since), which sees every
// entry. A lost event queue or an event of the folder itself sends "".
base::Result<std::unique_ptr<source>> StartInotifySource(const std::shared_ptr<Folder>& folder);

// Reports each file of one folder once it has settled after a change (the
// same size and modification time at two looks one settle time apart, and
// openable as a plain single-name file), and each reported file that went
// away. The callback runs on the watcher's own task, one change at a time,
// and never after Stop has returned.
class Watcher {
 public:
  using Emit = std::function<void(const Change&)>;

  Watcher(std::shared_ptr<Folder> folder, base::Duration settle, Emit emit, std::unique_ptr<source> src,
          base::Clock& clock);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() { Stop(); }

  // Ends the watcher and waits for its task, a running callback included.
  // Any thread but the callback's; later calls do nothing.
  void Stop();

 private:
  // A settle timer's delivery: the lower-case name and the pending entry's
  // round, so a timer replaced meanwhile is told apart.
  using wakeup = std::pair<std::string, uint64_t>;
  struct timers {
    base::Queue<wakeup> wake{64};
    base::Context stopping;
  };
  struct pending {
    std::string name;
    Info last;
    bool have = false;
    uint64_t round = 0;
    base::Timer timer;
  };

  void run();
  void rescan();
  void arm(const std::string& name, const Info* listed = nullptr);
  void check(const wakeup& woke);
  base::Result<Change> look(const std::string& key, const std::string& name);
  void restart(const std::string& key, pending& p);
  void gone(const std::string& key);

  const std::shared_ptr<Folder> folder_;
  const base::Duration settle_;
  const Emit emit_;
  const std::unique_ptr<source> src_;
  base::Clock& clock_;
  std::shared_ptr<timers> timers_;
  base::CancelFunc cancelTimers_;
  base::Event stop_;
  std::once_flag stopOnce_;

  // The watcher's task's own.
  std::unordered_map<std::string, pending> pending_;
  std::unordered_map<std::string, Change> known_;
  uint64_t rounds_ = 0;

  std::thread task_;  // last: started when the rest is ready
};

// Watches folder with the kernel's file events; the settle timers run on
// clock. Fails when the events cannot be had.
base::Result<std::unique_ptr<Watcher>> Watch(const std::shared_ptr<Folder>& folder, base::Duration settle,
                                             Watcher::Emit emit, base::Clock& clock = base::SystemClock());

}  // namespace kiv::kivsync

#endif  // KIV_KIVSYNC_WATCHER_H_
