/*
 * Connects the agent's presentation player to the Mac. A session becomes a presenter with a key, a
 * name and rights, and a requested screen number becomes a display id. Two power assertions then
 * wake that display, and the picture window opens on it. OpenWindow takes these steps in that
 * order and, when the window fails to open, gives the assertions back before it returns. macWindow
 * forwards the player's calls to that window, wrapping prepared pictures in macPicture so Show and
 * Release can unwrap them; its Close releases the window and then the assertions, once.
 */
#include "agent/presentation_host.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <utility>

#include "agent/player_native.h"
#include "agent/session_services.h"
#include "base/log.h"
#include "capture/capture.h"
#include "relay/ai_grant.h"

namespace kiv::agent {

namespace {

// The cast to unsigned char keeps std::tolower's argument in range for bytes above 127.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A picture the window prepared, as the player holds it.
class macPicture final : public player::Picture {
 public:
  explicit macPicture(std::shared_ptr<overlay::MacPicture> prepared) : picture(std::move(prepared)) {}
  const std::shared_ptr<overlay::MacPicture> picture;
};

// Yields null for an empty ref or for a picture not made by macWindow::Prepare, and that null goes
// on to the overlay as is.
std::shared_ptr<overlay::MacPicture> unwrap(const player::PictureRef& picture) {
  const auto* mac = dynamic_cast<const macPicture*>(picture.get());
  return mac ? mac->picture : nullptr;
}

// The whole name must be a decimal number that fits in 32 bits: "2" gives 2, while "", "2a"
// (parsing stops before the end) and "4294967296" (out of range) all give kScreenUnavailable.
base::Result<uint32_t> displayID(const std::string& name) {
  uint32_t id = 0;
  const char* end = name.data() + name.size();
  auto [at, ec] = std::from_chars(name.data(), end, id);
  if (name.empty() || ec != std::errc() || at != end) return base::Error(kScreenUnavailable);
  return id;
}

}  // namespace

std::pair<std::string, std::string> presenter(const transport::Session& session) {
  if (session.AI) return {"ai:" + session.AI->Account, session.AI->Name};
  std::string key;
  if (!session.ViewerEmail.empty()) {
    key = "relay:" + lower(session.ViewerEmail);
  } else if (!session.ViewerFingerprint.empty()) {
    key = "key:" + session.ViewerFingerprint;
  } else {
    return {};
  }
  return {key, assistName(session.ClaimedName(), session.ClientHello)};
}

player::Presenter macPresenter(const transport::Session& session) {
  player::Presenter who;
  std::tie(who.Key, who.Name) = presenter(session);
  who.Assist = !session.AI || session.AI->Allows(relay::AIGrant::Assist);
  who.EvenViewOnly = session.AI != nullptr;
  return who;
}

base::Result<uint32_t> presentationDisplay(macScreens& screens, uint32_t n) {
  auto outputs = capture::Outputs();
  // n counts from 1, so with two outputs n 2 takes index 1 and n 3 fails; the empty check also
  // keeps front() below from running on no outputs.
  if (!outputs.ok() || outputs->empty() || outputs->size() < n) return base::Error(kScreenUnavailable);
  if (n > 0) return displayID((*outputs)[n - 1].Name);
  // A chosen name that is not numeric fails in displayID rather than falling back to the first
  // output.
  const std::string chosen = screens.choice().first;
  return displayID(chosen.empty() ? outputs->front().Name : chosen);
}

base::Result<std::function<void()>> wakeMacDisplay() {
  uint32_t active = 0;
  if (kiv_player_user_active(&active) != 0) return base::Error(kDisplayNotWoken);
  uint32_t awake = 0;
  if (kiv_player_keep_display_on(&awake) != 0) {
    (void)kiv_player_release(active);
    return base::Error(kDisplayNotWoken);
  }
  // Both assertion ids are captured by value; macWindow runs this closure inside Close's
  // call_once.
  return std::function<void()>([active, awake] {
    (void)kiv_player_release(active);
    (void)kiv_player_release(awake);
  });
}

player::Visibility macDisplayVisible(uint32_t display) {
  // The console check comes first, so a locked Mac reports kScreenLocked whatever state the
  // display is in.
  if (!kiv_player_console_visible()) return {false, base::Error(kScreenLocked)};
  if (!kiv_player_display_online(display)) return {false, {}};
  return {!kiv_player_display_asleep(display), {}};
}

macWindow::macWindow(std::unique_ptr<overlay::PictureWindow> window, uint32_t display,
                     std::function<void()> releaseDisplay, base::Clock& clock)
    : window_(std::move(window)), display_(display), releaseDisplay_(std::move(releaseDisplay)), clock_(clock) {}

macWindow::~macWindow() { Close(); }

void macWindow::Close() {
  // The window closes before the assertions go, so the display stays awake while the window is up;
  // a second Close, as from the destructor, does nothing.
  std::call_once(closed_, [this] {
    window_->Close();
    releaseDisplay_();
  });
}

std::shared_ptr<base::Event> macWindow::Escaped() { return window_->Escaped(); }

base::Error macWindow::Notice(const std::string& text) { return window_->Notice(text); }

base::Result<player::PictureRef> macWindow::Prepare(const player::Image& image) {
  std::lock_guard lock(prepareMu_);
  auto prepared = window_->Prepare(overlay::ImageView{image.Width, image.Height, image.RGBA.data()});
  if (!prepared.ok()) return prepared.error();
  return player::PictureRef(std::make_shared<macPicture>(std::move(*prepared)));
}

void macWindow::Release(const player::PictureRef& picture) { overlay::ReleasePicture(unwrap(picture)); }

void macWindow::SetFile(const std::string& name) { window_->SetFile(name); }

void macWindow::SetFullscreen(bool on) { window_->SetFullscreen(on); }

void macWindow::SetHidden(bool on) { window_->SetHidden(on); }

base::Error macWindow::Show(const player::PictureRef& previous, const player::PictureRef& next,
                            const std::string& file, base::Duration fade) {
  return window_->Show(unwrap(previous), unwrap(next), file, fade);
}

base::Error macWindow::WaitVisible(const base::Context& scope) {
  return player::WaitVisible(scope, clock_, [display = display_] { return macDisplayVisible(display); });
}

std::string macWindow::Remark() { return window_->InPicture() ? kInPictureRemark : ""; }

base::Result<std::shared_ptr<player::Window>> macHost::OpenWindow(player::Presentation& presentation,
                                                                  const proto::AIPresentation& first) {
  // The display is resolved before any assertion is taken, so an unavailable screen leaves nothing
  // held.
  auto display = presentationDisplay(*screens_, first.Screen);
  if (!display.ok()) return display.error();
  auto release = wakeMacDisplay();
  if (!release.ok()) return release.error();
  auto window = overlay::OpenPicture(*display, presentation.By.Name, first.Name, first.Fullscreen);
  if (!window.ok()) {
    (*release)();
    base::Logf("[PRESENT] {} window on display {}: {}", presentation.ID, *display, window.error().Text());
    if (window.error().Text() == kScreenUnavailable) return window.error();
    return base::Error(kNotDisplayed);
  }
  if ((*window)->InPicture()) {
    base::Logf("[PRESENT] {} the window stays in the viewers' picture", presentation.ID);
  }
  // From here the release function belongs to the window and runs in its Close.
  return std::shared_ptr<player::Window>(
      std::make_shared<macWindow>(std::move(*window), *display, std::move(*release), clock_));
}

base::Error presentTo(player::Player& player, const std::shared_ptr<transport::Session>& session,
                      macScreens* screens, const proto::AIPresentation& message) {
  return player.Handle(session, macPresenter(*session), std::make_shared<macHost>(screens), message);
}

player::Player& agentPlayer() {
  static player::Player* player = new player::Player("macOS");
  return *player;
}

}  // namespace kiv::agent
