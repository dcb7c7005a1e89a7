#ifndef KIV_AGENT_ASSIST_H_
#define KIV_AGENT_ASSIST_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/session_services.h"
#include "base/signal.h"
#include "base/sync.h"
#include "overlay/service.h"
#include "proto/assist.h"
#include "transport/session.h"

namespace kiv::agent {

// The texts the viewer reads in AssistState.
inline constexpr char kAssistViewOnly[] =
    "View only: the person at this computer has not allowed control.";
inline constexpr char kAssistUnavailable[] = "Pointing is not available on this computer.";

// One screen session's presence on the Mac's overlay: the viewer's pointer,
// notes, ink and held clicks, which are clicked only once the person at the
// Mac confirms them with Space. Viewer coordinates are pixels of the captured
// display and count only for the current capture generation. The viewer
// hears AssistState whenever it changes (checked every second) and
// BubbleAnswer for its notes and held clicks. Any thread; one lock guards
// everything, and follow is called under the screen registry's lock.
class assistSession {
 public:
  assistSession(transport::Session& session, std::string name, bool presentation,
                assistInput input);
  assistSession(const assistSession&) = delete;
  assistSession& operator=(const assistSession&) = delete;
  // Runs close.
  ~assistSession();

  // Starts the task that joins the overlay, tells the viewer the state at
  // once and then every change. Never waits for the overlay.
  void start();

  // Whether the capture the viewer sees leaves the overlay out now. Until a
  // stream says so, the overlay start's exclusion answers; once one does,
  // the stream's word is the truth whatever the start found. A change is
  // told to the viewer before this returns.
  void vouch(bool leftOut);

  // Runs before, then takes the captured display's generation and area; a
  // switch to another area wipes the helper's drawings, an empty area hides
  // its pointer.
  void follow(uint64_t generation, const rect& area, const std::function<void()>& before);

  void point(const proto::Point& msg);
  void bubble(const proto::Bubble& msg);
  void heldClick(const proto::HeldClick& msg);
  void ink(const proto::Ink& msg);

  // Installs the function that puts a note's value on the Mac's clipboard.
  void setCopy(assistCopy copy);

  // Leaves the overlay and waits for the session's own tasks. Idempotent.
  void close();

  const std::string& name() const { return name_; }

 private:
  struct heldSpot {
    uint64_t gen = 0;
    int32_t x = 0;
    int32_t y = 0;
    uint64_t token = 0;
  };
  // Reaches the session from the overlay's answers and the clipboard's
  // completions, which may come after close.
  struct alive {
    std::mutex mu;
    assistSession* self = nullptr;
  };

  void run();
  // Joins the overlay unless joined, failed, view-only or closed; outside
  // the lock, as a start may wait for the main thread.
  void join();
  void tellLocked();
  bool usableLocked() const;
  bool clickableLocked(uint64_t generation) const;
  bool insideLocked(int32_t x, int32_t y) const;
  void answered(uint32_t id, overlay::Verdict verdict, uint64_t token);
  bool clickNow(const heldSpot& spot);
  void copied(uint32_t id);
  // Sends a BubbleAnswer; what names the failure in the log.
  void answer(uint32_t id, uint8_t kind, const char* what);
  void answerLater(uint32_t id, uint8_t kind);

  transport::Session& session_;
  const std::string name_;
  const bool presentation_;
  const assistInput input_;
  const std::shared_ptr<alive> alive_;

  std::mutex mu_;
  std::unique_ptr<overlay::Helper> helper_;
  std::optional<proto::AssistState> told_;
  std::string failed_;
  uint64_t gen_ = 0;
  rect area_;
  rect last_;
  bool closed_ = false;
  std::optional<bool> vouched_;
  std::map<uint32_t, heldSpot> held_;
  std::optional<uint32_t> liveHeld_;  // the held click shown as the live note
  uint64_t nextToken_ = 0;
  assistCopy copy_;

  base::Event stop_;
  std::thread updating_;
  base::TaskGroup tasks_;
};

// Starts the assistance of session for the viewer's name (its assistName is
// shown): presentation is what AssistState reports, input injects the
// confirmed clicks. Returns at once: the overlay is joined and the viewer
// told the state on the session's own task.
std::unique_ptr<assistSession> startAssist(transport::Session& session, const std::string& name,
                                           bool presentation, assistInput input);

}  // namespace kiv::agent

#endif  // KIV_AGENT_ASSIST_H_
