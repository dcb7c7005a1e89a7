#ifndef KIV_AGENT_SCREENS_H_
#define KIV_AGENT_SCREENS_H_

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "capture/capture.h"
#include "proto/input.h"
#include "proto/message.h"

namespace kiv::agent {

// The fixed error of withEvent when the screen event moved on, compared by
// identity: "The screen changed. Take a new shot."
const base::Error& ErrScreenChanged();

// What a screen switcher needs of the registry.
class screenPool {
 public:
  virtual ~screenPool() = default;
  // The screen-event counter and the reason of its last rise.
  virtual std::pair<uint64_t, uint8_t> ScreenEvent() = 0;
  // The viewers' choice of a display by name; true when the choice changed.
  virtual bool Select(const std::string& name) = 0;
};

// The agent-wide screen registry: which display the viewers want, which one
// was opened last, how many sessions are joined and the screen event that
// rises whenever the wanted display changes. Safe from any thread; every
// operation holds the registry's mutex for its whole length.
class macScreens final : public screenPool {
 public:
  macScreens() = default;
  macScreens(const macScreens&) = delete;
  macScreens& operator=(const macScreens&) = delete;

  // Joins a session; the returned leave function works at most once, and the
  // last session to leave clears the wanted and shown displays.
  std::function<void()> Join();

  // Sets the wanted display unless it is the current choice (want, or shown
  // while nothing is wanted); a change raises the event with reason 1.
  bool Select(const std::string& name) override;
  std::pair<uint64_t, uint8_t> ScreenEvent() override;

  // The wanted display and the current event.
  std::pair<std::string, uint64_t> choice();

  // Records that opened was opened for event after requesting requested.
  // A stale event changes nothing and answers (current event, false). A
  // fall-back from the wanted display clears the want and raises the event
  // with reason 2.
  std::pair<uint64_t, bool> openCurrent(uint64_t event, const std::string& requested,
                                        const std::string& opened, bool fellBack);

  // Runs fn under the registry's mutex when event is still current, else
  // answers ErrScreenChanged(). fn must not call the registry.
  base::Error withEvent(uint64_t event, const std::function<base::Error()>& fn);

  // True when the wanted display is neither requested nor opened.
  bool Stale(const std::string& requested, const std::string& opened);

  std::string Want();

 private:
  std::mutex mu;
  std::string want;
  std::string shown;
  int sessions = 0;
  uint64_t event = 0;
  uint8_t reason = 0;
};

// One screen session's view of the displays: sends the viewer the screen list
// whenever the list, the shown display or the screen event changed, and
// applies the viewer's picks. Used by its session's loop task only.
class screenSwitcher {
 public:
  using SendFunc = std::function<base::Error(const proto::Message&)>;
  using ListFunc = std::function<base::Result<std::vector<capture::Output>>()>;

  // Enabled only when enabled is set and a pool is given. list defaults to
  // capture's Outputs; clock times the re-reads of the list.
  screenSwitcher(screenPool* pool, bool enabled, SendFunc send, ListFunc list = nullptr,
                 base::Clock& clock = base::SystemClock());

  // Re-reads the list when forced or 2 s after the last reading. A failure is
  // logged once until a reading succeeds, and the previous list stays.
  void reload(bool force);

  // Sends the list with shown as the shown display, unless the same list,
  // shown display and event were delivered already.
  base::Error report(const std::string& shown, bool force);

  // Sends list and remembers it as delivered for event.
  base::Error deliver(const proto::ScreenList& list, uint64_t event);

  // Applies a pick that matches the current list; otherwise sends the current
  // list again. Answers whether the choice changed, and the send's error.
  std::pair<bool, base::Error> choose(const proto::SelectScreen& pick, const std::string& shown);

  const std::vector<capture::Output>& outputsForTest() const { return outputs; }

 private:
  screenPool* pool;
  SendFunc send;
  bool enabled;
  ListFunc list;
  base::Clock& clock;
  std::vector<capture::Output> outputs;
  base::TimePoint checked{};
  bool everChecked = false;
  bool listErr = false;
  bool sent = false;
  uint32_t sentList = 0;
  uint8_t sentShown = 0;
  uint64_t sentEvent = 0;
};

// The switcher of a session: see screenSwitcher's constructor.
inline screenSwitcher newScreenSwitcher(screenPool* pool, bool enabled,
                                        screenSwitcher::SendFunc send) {
  return screenSwitcher(pool, enabled, std::move(send));
}

// "display %d: %dx%d points, scale %.2g, mode %dx%d px", with ", rotated %d°"
// for a rotated display.
std::string displayText(const capture::Display& d);

}  // namespace kiv::agent

#endif  // KIV_AGENT_SCREENS_H_
