#ifndef KIV_AGENTUI_STATUS_H_
#define KIV_AGENTUI_STATUS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "base/sync.h"
#include "proto/hello.h"

namespace kiv::agentui {

// What a line of the menu-bar menu is; the values are shared with the menu
// bar that renders them.
enum class MenuKind : int {
  Text = 0,           // a plain text line
  Separator = 1,      // a separator, empty title
  Disconnect = 2,     // Disconnect one viewer; Token is the connection's serial
  DisconnectAll = 3,  // Disconnect all
  Header = 4,         // the bold header
  Settings = 5,       // Settings…
  DoNotDisturb = 6,   // the Do not disturb check box
  Relay = 7,          // Relay…
  Postit = 8,         // Post-it; inserted by the menu bar, never produced here
};

// One line of the menu.
struct MenuItem {
  MenuKind Kind = MenuKind::Text;
  std::string Title;
  uint64_t Token = 0;
  bool Enabled = false;
  bool Checked = false;

  bool operator==(const MenuItem&) const = default;
};

// What Menu gives the menu bar: the lines, the tooltip and whether a viewer
// is connected.
struct MenuState {
  std::vector<MenuItem> Items;
  std::string Tooltip;
  bool Active = false;
};

// The window-free model of the menu-bar item: the agent's Kiv ID and TLS mode,
// the connected viewers, the do-not-disturb mark and the relay's line and
// fault. Every setter leaves a notice on Changed, so the menu bar rebuilds
// from Menu. Thread-safe; one per process.
class Status {
 public:
  // An empty model with TLS on; clock stamps and ages the connections,
  // version is the build's display text shown in the footer line.
  Status(base::Clock& clock, std::string version);
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  // Waits for disconnect functions still running.
  ~Status();

  // Records the Kiv ID (empty in plaintext mode) and whether TLS is on.
  void SetListening(std::string kivID, bool secure);

  // Records the check mark of the Do not disturb line.
  void SetDoNotDisturb(bool on);

  // Registers a viewer under a new serial, labelled from hello's names and of
  // kind "SHELL" for a shell session, "GUI" otherwise. disconnect (may be
  // empty) is what Disconnect runs for it.
  uint64_t ConnectedSession(std::string address, std::function<void()> disconnect,
                            const proto::Hello& hello);

  // Sets the recording flag of a connection. True, with the connection's
  // label, only when the connection exists and its flag changed.
  std::pair<bool, std::string> SetRecording(uint64_t serial, bool recording);

  // Forgets a connection; unknown serials are ignored.
  void Ended(uint64_t serial);

  // Asks one connection (0: every connection) to disconnect: each one not yet
  // disconnecting is marked and its function started on a task of its own,
  // after the model's lock is released, so the function may call back in.
  void Disconnect(uint64_t serial);

  // Records the relay fault (empty: none); a repeat of the same text is no
  // change.
  void SetFault(std::string fault);

  // Marks that a relay window exists and records the relay's line (empty
  // when no relay is set).
  void SetRelay(std::string line);

  // True while any connection is registered, disconnecting ones included.
  bool Active() const;

  // The coalescing change notice.
  base::Signal& Changed() { return changed_; }

  // The menu lines, tooltip and active flag for the current state.
  MenuState Menu() const;

 private:
  struct Connection {
    std::string label;
    std::string address;
    std::string kind;
    base::TimePoint since;
    std::function<void()> disconnect;
    bool disconnecting = false;
    bool recording = false;
  };

  uint64_t connected(std::string label, std::string address, std::string kind,
                     std::function<void()> disconnect);
  // The info line of a connection: recording mark, mode, kind and age.
  std::string connectionInfo(const Connection& c) const;
  // The status line; sets the tooltip to match.
  std::string summaryLocked(const std::string& suffix, std::string* tooltip) const;
  // Each connection's lines and, with several, Disconnect all.
  void addConnectionsLocked(std::vector<MenuItem>& items) const;

  base::Clock& clock_;
  const std::string version_;
  base::Signal changed_;

  mutable std::mutex mu_;
  std::string kivID_;
  bool secure_ = true;
  uint64_t serial_ = 0;
  std::map<uint64_t, Connection> connections_;
  bool doNotDisturb_ = false;
  bool relay_ = false;
  std::string relayLine_;
  std::string fault_;

  // Declared last so that it is joined before the state its tasks touch goes.
  base::TaskGroup tasks_;
};

// The model for the running agent: the system clock and the build's display
// text.
std::unique_ptr<Status> NewStatus();

// A label made safe to show: control characters become blanks, blanks and
// middle dots are trimmed from both ends, and more than 80 characters are cut
// to 80 followed by "…".
std::string cleanLabel(std::string_view text);

// "user · host", the host alone when the user is empty or the same, the user
// alone without a host, "Connected viewer" when both are empty; both cleaned.
std::string ViewerLabel(std::string_view host, std::string_view user);

// ViewerLabel of hello; for a shell session cut to 64 characters (with "…")
// and followed by " · " and suffix.
std::string sessionLabel(std::string_view suffix, const proto::Hello& hello);

// The label a connection request shows: the session label with the suffix
// "Shell", cleaned, "Connected viewer" when empty.
std::string peerLabel(const proto::Hello& hello);

// "● a is recording", "● a, b and c are recording"; empty for no labels.
std::string RecordingLine(const std::vector<std::string>& labels);

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_STATUS_H_
