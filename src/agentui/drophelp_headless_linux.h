#ifndef KIV_AGENTUI_DROPHELP_HEADLESS_LINUX_H_
#define KIV_AGENTUI_DROPHELP_HEADLESS_LINUX_H_

#include <cstdint>
#include <string>
#include <vector>

// What the headless Drophelp window shares with its tests.
namespace kiv::agentui::headless {

// The Drophelp window in the scene.
inline constexpr char kDrophelpWindow[] = "drophelp";
// Its status item.
inline constexpr char kDrophelpItem[] = "drophelp.status";

// A state record as kiv_dh_update received it.
struct DrophelpRecord {
  std::string KivID;
  std::string State;
  std::string Server;
  bool RelayConnected = false;
  std::string Problem;
  uint64_t Request = 0;
  std::string Ask;
  std::string AskDetail;
  uint64_t Session = 0;
  std::string Connected;
  std::string SessionDetail;
  std::string Mode;
  bool ViewOnly = false;
  int32_t Screen = 2;
  int32_t Accessibility = 2;
  bool CanReopen = false;

  bool operator==(const DrophelpRecord&) const = default;
};

// Every record kiv_dh_update was given since the last reset, in the order
// of the calls. Any thread.
std::vector<DrophelpRecord> DrophelpRecords();

// The URLs the window opened through the shared workspace, in order. Any
// thread.
std::vector<std::string> OpenedURLs();

// Whether the display should increase contrast, as the workspace would
// report it when the window is built. A test knob; off at reset.
void SetIncreaseContrast(bool on);

// The window title kiv_dh_set_version last set, and whether a logo arrived
// (its pixel size). Main thread.
std::string DrophelpTitle();
bool DrophelpLogo(int* width, int* height);

}  // namespace kiv::agentui::headless

#endif  // KIV_AGENTUI_DROPHELP_HEADLESS_LINUX_H_
