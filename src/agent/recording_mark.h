#ifndef KIV_AGENT_RECORDING_MARK_H_
#define KIV_AGENT_RECORDING_MARK_H_

#include <memory>
#include <mutex>
#include <string>

#include "agent/session_services.h"
#include "overlay/service.h"
#include "transport/session.h"

namespace kiv::agent {

// The name on a recording mark: white space runs collapsed to single blanks
// and the ends trimmed, "Someone" when nothing is left, at most 32
// characters then "…", and " (AI)" or " (Human)".
std::string MarkName(const std::string& name, bool ai);

// The mark's name for session's viewer: an AI grant's name, else the helper
// name of the claimed name.
std::string recorderName(const transport::Session& session, const std::string& claimed);

// The REC mark of one session, shown while its viewer records. A mark that
// cannot be shown (no GUI session) is logged and tried again at the next
// set(true). Any thread.
class recordingMark {
 public:
  explicit recordingMark(std::string recorder) : recorder_(std::move(recorder)) {}
  recordingMark(const recordingMark&) = delete;
  recordingMark& operator=(const recordingMark&) = delete;
  // Runs close.
  ~recordingMark();

  // On shows the mark unless it is shown; off takes it away.
  void set(bool on);
  // The mark stands where the overlay shows the screen, so the streamed area
  // changes nothing.
  void follow(const rect& area);
  // set(false).
  void close();

  bool shown();

 private:
  const std::string recorder_;
  std::mutex mu_;
  std::unique_ptr<overlay::RecordIndicator> mark_;  // under mu_
};

}  // namespace kiv::agent

#endif  // KIV_AGENT_RECORDING_MARK_H_
