#ifndef KIV_SIM_POWER_H_
#define KIV_SIM_POWER_H_

#include <stdint.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kiv::sim {

// The status IOKit answers for an assertion id it does not know.
inline constexpr int kBadArgument = static_cast<int>(0xE00002C2);

// The kinds of power assertion the agent takes.
inline constexpr char kUserIsActive[] = "UserIsActive";
inline constexpr char kPreventUserIdleDisplaySleep[] = "PreventUserIdleDisplaySleep";

// The power side of the simulated Mac: the assertions held, each kind of
// which a test may have refused, and whether each display is online and
// awake. Safe from any thread.
class Power {
 public:
  struct Assertion {
    std::string Kind;
    std::string Name;
    int Level = 255;
    bool operator==(const Assertion&) const = default;
  };

  static Power& Get();

  Power() = default;
  Power(const Power&) = delete;
  Power& operator=(const Power&) = delete;

  // Holds assertion under a new non-zero id and answers 0, or answers the
  // status its kind was refused with and holds nothing.
  int Take(const Assertion& assertion, uint32_t* id);
  // Gives up a held assertion: 0, or kBadArgument for an id not held.
  int Release(uint32_t id);
  // The assertions held, oldest first.
  std::vector<Assertion> Held() const;

  // Makes Take of kind answer status; 0 takes it again.
  void Refuse(const std::string& kind, int status);

  // Displays are online and awake unless set otherwise; a display the
  // simulated Mac does not have is never online.
  void SetOnline(uint32_t display, bool online);
  void SetAsleep(uint32_t display, bool asleep);
  bool Online(uint32_t display) const;
  bool Asleep(uint32_t display) const;

  // Nothing held, nothing refused, every display online and awake.
  void Reset();

 private:
  mutable std::mutex mu_;
  uint32_t next_ = 0;                      // under mu_
  std::map<uint32_t, Assertion> held_;      // under mu_
  std::map<std::string, int> refusals_;     // under mu_
  std::set<uint32_t> offline_;              // under mu_
  std::set<uint32_t> asleep_;               // under mu_
};

// The keys of the console session's dictionary.
inline constexpr char kOnConsoleKey[] = "kCGSSessionOnConsoleKey";
inline constexpr char kScreenIsLockedKey[] = "CGSSessionScreenIsLocked";

// The current login session as CoreGraphics describes it: there is none
// without a GUI session; with one, it is on the console unless another user
// was switched to, and carries the locked key while the screen is locked.
// Safe from any thread.
class Console {
 public:
  using Dictionary = std::map<std::string, bool>;

  static Console& Get();

  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  std::optional<Dictionary> Current() const;

  void SetLocked(bool locked);
  void SetOnConsole(bool onConsole);

  // On the console and unlocked.
  void Reset();

 private:
  mutable std::mutex mu_;
  bool locked_ = false;    // under mu_
  bool onConsole_ = true;  // under mu_
};

}  // namespace kiv::sim

#endif  // KIV_SIM_POWER_H_
