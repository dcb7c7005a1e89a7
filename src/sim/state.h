#ifndef KIV_SIM_STATE_H_
#define KIV_SIM_STATE_H_

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "sim/capture_service.h"
#include "sim/displays.h"
#include "sim/permissions.h"
#include "sim/person_script.h"

namespace kiv::sim {

// The simulated Mac's starting state. A process reads it from the JSON file
// named by the environment variable KIV_SIM, so that a child process sees
// what its parent set up; without KIV_SIM the defaults hold: one display of
// 1280 x 800 points at scale 1 (ID 1, primary, 60 Hz), no windows, Screen
// Recording and Accessibility granted.
//
// The file is one JSON object; every member is optional and members the sim
// does not know are ignored, so other parts of the sim may add sections:
//
//   {
//     "displays": [                 // absent: the default display; []: none
//       {"id": 1,                   // non-zero, unique; default: position + 1
//        "x": 0, "y": 0,            // origin in global points
//        "width": 1280, "height": 800,   // bounds in points, at least 1
//        "scale": 1,                // pixels per point, 1 to 4
//        "mode_width": 1280, "mode_height": 800,  // pixels; default size x scale,
//                                   // 0 x 0: no current mode
//        "rotation": 0,             // degrees
//        "refresh_hz": 60,
//        "primary": true,           // the first display when none is
//        "mirrored": false,
//        "still": false}            // content held still
//     ],
//     "windows": [
//       {"id": 7, "display": 1,     // non-zero, unique; the display it is on
//        "x": 10, "y": 10, "width": 200, "height": 100,  // points on that display
//        "color": 16711680,         // 0xRRGGBB
//        "on_screen": true}
//     ],
//     "permissions": {"screen_recording": true, "accessibility": true},
//     "gui_session": false,         // true: a GUI login session, so the
//                                   // agent shows its menu-bar item
//     "increase_contrast": false,   // the accessibility setting that asks
//                                   // windows for stronger colours
//     "person": [                   // what the person at the Mac does, in
//                                   // order, once the main loop runs
//       {"click": "request.allow",  // exactly one act; then optionally
//        "delay_ms": 0,             // the wait after the target is ready
//        "timeout_ms": 30000},      // and how long to wait for it before
//                                   // the act is skipped
//       {"type": ["relay.emailField", "bob@example.com"]},  // into a text field
//       {"return": true}, {"escape": true},   // a key, to the key window
//       {"close": "relay"},         // a window's close button
//       {"menu": "Disconnect"},     // the first menu line with that title
//       {"menu_index": 3},          // the menu line at that index
//       {"type_text": ["postit.text", "hello"]},  // into a text view
//       {"wait_ms": 500},           // nothing for that long
//       {"quit": true}              // the application; the menu-bar agent
//                                   // stops cleanly once it serves
//     ],                            // an act that repeats the one before
//                                   // waits for its window's next showing
//     "scene_journal": "/path"      // where the scene is journalled, one
//                                   // JSON object a line (sim/scene_journal.h)
//   }
//
// A file that cannot be read, is larger than 1 MiB, is not JSON, has a
// member of the wrong type or out of range, or lists a display whose pixel
// space no Mac has (sim/displays.h) is refused as a whole: the
// defaults hold, LoadError() tells why ("sim: KIV_SIM file %s: %s") and the
// text goes to standard error once.
struct Config {
  std::vector<Display> Displays;
  std::vector<Window> Windows;
  bool ScreenRecording = true;
  bool Accessibility = true;
  bool GuiSession = false;
  bool IncreaseContrast = false;
  std::vector<PersonAct> Person{};
  std::string SceneJournal{};
};

// The defaults described above.
Config DefaultConfig();

// The state a JSON text describes, or "sim: " and the first problem.
base::Result<Config> ParseConfig(std::string_view json);

// ParseConfig of a file's content (at most 1 MiB), the error naming the file.
base::Result<Config> LoadConfigFile(const std::string& path);

// The one simulated Mac of the process. Its parts are safe from any thread.
class State {
 public:
  // Made on first use from KIV_SIM or the defaults.
  static State& Get();

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Displays& displays() { return displays_; }
  Permissions& permissions() { return permissions_; }
  CaptureService& capture() { return capture_; }

  // Whether a person is logged in at the Mac's screen. Without one the agent
  // has no menu bar, and work posted to the main queue is dropped.
  bool GuiSession() const { return guiSession_.load(); }

  // Whether the person asked for increased contrast.
  bool IncreaseContrast() const { return increaseContrast_.load(); }

  // Puts displays, windows, permissions, the GUI session and contrast back to config's and clears the
  // capture scripts. Running streams are left alone. For tests.
  void Reset(const Config& config);
  // Reset to the state read at start.
  void Reset() { Reset(initial_); }

  // The person's script and the scene journal's path read at start; Reset
  // keeps them.
  const std::vector<PersonAct>& PersonActs() const { return initial_.Person; }
  const std::string& SceneJournalPath() const { return initial_.SceneJournal; }

  // Why the KIV_SIM file was refused, or none.
  const base::Error& LoadError() const { return loadError_; }

 private:
  State();

  Config initial_;
  base::Error loadError_;
  Displays displays_;
  Permissions permissions_;
  CaptureService capture_{displays_, permissions_};
  std::atomic<bool> guiSession_{false};
  std::atomic<bool> increaseContrast_{false};
};

}  // namespace kiv::sim

#endif  // KIV_SIM_STATE_H_
