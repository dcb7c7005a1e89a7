#ifndef KIV_AGENT_PRESENTATION_HOST_H_
#define KIV_AGENT_PRESENTATION_HOST_H_

#include <stdint.h>

#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <utility>

#include "agent/screens.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "overlay/picture_window.h"
#include "player/picture.h"
#include "player/player.h"
#include "proto/presentation.h"
#include "transport/session.h"

namespace kiv::agent {

// The fixed texts a viewer reads when its presentation cannot be shown.
inline constexpr char kScreenUnavailable[] = "The selected screen is unavailable.";
inline constexpr char kDisplayNotWoken[] = "The display could not be woken or is unavailable.";
inline constexpr char kScreenLocked[] = "The screen is locked. Unlock it to show the picture.";
inline constexpr char kNotDisplayed[] = "macOS could not display the media.";
inline constexpr char kInPictureRemark[] = "The viewers see the player in their picture this time.";

// The presenter's key and name for a session's viewer. An AI viewer is "ai:"
// and its account, under the grant's name; another viewer is "relay:" and
// its e-mail in lower case, else "key:" and its certificate fingerprint,
// under its assistName. A viewer with none of these has neither key nor
// name, and the player never lets it present.
std::pair<std::string, std::string> presenter(const transport::Session& session);

// Who the session's viewer is as a presenter: every viewer without an AI
// grant has the assist right, an AI viewer when its grant holds Assist; only
// AI viewers may present from a view-only session.
player::Presenter macPresenter(const transport::Session& session);

// The display id of screen n for a presentation: n from 1 names the n-th
// capturable output, 0 the viewers' choice of display, else the first.
// kScreenUnavailable when there is no such output or its name is no display
// id.
base::Result<uint32_t> presentationDisplay(macScreens& screens, uint32_t n);

// Wakes the displays and keeps them from sleeping until the returned function
// runs (once). kDisplayNotWoken when an assertion is refused; then nothing
// stays held.
base::Result<std::function<void()>> wakeMacDisplay();

// Whether display can show a picture now: not while the console session is
// locked or switched away (kScreenLocked), offline or asleep (no error).
player::Visibility macDisplayVisible(uint32_t display);

// A presentation's window on the Mac: the picture window, the display it
// was asked for and the power assertions held for it, released by Close.
// Driven by the presentation's show loop; Prepare and Release also by its
// decoding tasks.
class macWindow final : public player::Window, public player::VisibleWindow, public player::Remarker {
 public:
  macWindow(std::unique_ptr<overlay::PictureWindow> window, uint32_t display,
            std::function<void()> releaseDisplay, base::Clock& clock);
  macWindow(const macWindow&) = delete;
  macWindow& operator=(const macWindow&) = delete;
  // Closes the window when the show loop did not.
  ~macWindow() override;

  base::Error Check() override { return {}; }
  // Closes the picture window, then gives the power assertions back. Once.
  void Close() override;
  std::shared_ptr<base::Event> Escaped() override;
  base::Error Notice(const std::string& text) override;
  base::Result<player::PictureRef> Prepare(const player::Image& image) override;
  void Release(const player::PictureRef& picture) override;
  void SetFile(const std::string& name) override;
  void SetFullscreen(bool on) override;
  void SetHidden(bool on) override;
  base::Error Show(const player::PictureRef& previous, const player::PictureRef& next,
                   const std::string& file, base::Duration fade) override;
  // Polls macDisplayVisible of the display every 50 ms for at most 6 s.
  base::Error WaitVisible(const base::Context& scope) override;
  // kInPictureRemark while the window is in the viewers' picture, else empty.
  std::string Remark() override;

 private:
  const std::unique_ptr<overlay::PictureWindow> window_;
  const uint32_t display_;
  std::function<void()> releaseDisplay_;
  base::Clock& clock_;
  std::once_flag closed_;
  // One Prepare at a time: each holds a full-size copy of its decoded
  // picture besides the picture itself, and slides decoding side by side
  // would otherwise hold two such pairs of the largest picture at once.
  std::mutex prepareMu_;
};

// The Mac as the player's host: picks the display a presentation asked for,
// wakes it and keeps it awake while the window is open, and opens the
// picture window there. Safe from any presentation's task.
class macHost final : public player::Host {
 public:
  // screens outlives the host; clock times the visibility wait.
  explicit macHost(macScreens* screens, base::Clock& clock = base::SystemClock())
      : screens_(screens), clock_(clock) {}

  base::Result<std::shared_ptr<player::Window>> OpenWindow(player::Presentation& presentation,
                                                           const proto::AIPresentation& first) override;

 private:
  macScreens* const screens_;
  base::Clock& clock_;
};

// Hands one presentation message of a screen or still session to the
// agent's player, with the session's presenter and the Mac host over
// screens; the error of a refusal's send ends the session.
base::Error presentTo(player::Player& player, const std::shared_ptr<transport::Session>& session,
                      macScreens* screens, const proto::AIPresentation& message);

// The agent's one player, "macOS", made on first use and never destroyed.
player::Player& agentPlayer();

}  // namespace kiv::agent

#endif  // KIV_AGENT_PRESENTATION_HOST_H_
