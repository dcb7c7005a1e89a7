#ifndef KIV_PLAYER_PLAYER_H_
#define KIV_PLAYER_PLAYER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/sync.h"
#include "player/picture.h"
#include "presentation/inbox.h"
#include "proto/presentation.h"
#include "transport/session.h"

namespace kiv::player {

// Who presents, built per message by the session that reads it.
struct Presenter {
  // Stable identity of the viewer; empty when it has no verified identity.
  std::string Key;
  // Shown in the window caption.
  std::string Name;
  // The viewer's rights include pointing and presenting.
  bool Assist = false;
  // The viewer may present even while its session is view-only.
  bool EvenViewOnly = false;
};

// A picture prepared by a window; only that window knows what it holds.
class Picture {
 public:
  virtual ~Picture() = default;
};
using PictureRef = std::shared_ptr<Picture>;

// What ApplyView needs of a window.
class View {
 public:
  virtual ~View() = default;
  virtual void SetFile(const std::string& name) = 0;
  virtual void SetFullscreen(bool on) = 0;
  virtual void SetHidden(bool on) = 0;
};

// One presentation's window. The show loop drives it from its own task;
// Prepare and Release are also called from slide decoding tasks.
class Window : public View {
 public:
  // A platform fault that ends the show.
  virtual base::Error Check() = 0;
  virtual void Close() = 0;
  // Set once the person at the computer closed the window.
  virtual std::shared_ptr<base::Event> Escaped() = 0;
  // Shows text as a card in place of a picture.
  virtual base::Error Notice(const std::string& text) = 0;
  virtual base::Result<PictureRef> Prepare(const Image& image) = 0;
  // Gives a prepared picture back; one that is shown stays on the screen.
  virtual void Release(const PictureRef& picture) = 0;
  // Shows next, cross-fading from previous over fade when both are set.
  virtual base::Error Show(const PictureRef& previous, const PictureRef& next, const std::string& file,
                           base::Duration fade) = 0;
};

// A window that can tell when its display really shows it.
class VisibleWindow {
 public:
  virtual ~VisibleWindow() = default;
  virtual base::Error WaitVisible(const base::Context& scope) = 0;
};

// A window with a remark for the viewer once the first picture shows.
class Remarker {
 public:
  virtual ~Remarker() = default;
  virtual std::string Remark() = 0;
};

class Presentation;

// Opens the windows presentations show in.
class Host {
 public:
  virtual ~Host() = default;
  virtual base::Result<std::shared_ptr<Window>> OpenWindow(Presentation& presentation,
                                                           const proto::AIPresentation& first) = 0;
};

// The end causes of a presentation, compared by identity.
const base::Error& ErrStopped();
const base::Error& ErrEscaped();
const base::Error& ErrKeepUp();
// What the per-tick check gives once the presenter lost permission.
const base::Error& ErrScreenUnavailable();

// One started show: its owner session, inbox, end scope and view wishes.
// Any thread may End it, put into it or change its view; the show loop alone
// applies the view.
class Presentation {
 public:
  Presentation(std::shared_ptr<transport::Session> owner, uint64_t id, Presenter by);
  Presentation(const Presentation&) = delete;
  Presentation& operator=(const Presentation&) = delete;

  const std::shared_ptr<transport::Session> Owner;
  const uint64_t ID;
  const Presenter By;
  presentation::Inbox Inbox;

  // Ends the presentation; only the first call, and only before the owner
  // session ended, sets the cause.
  void End(const base::Error& cause);
  bool Ended() const { return static_cast<bool>(scope_.Err()); }
  // The end scope: ends with End or with the owner session.
  const base::Context& Scope() const { return scope_; }
  // The final status and text the end cause stands for.
  std::pair<std::string, std::string> Outcome() const;
  // The presenter has a key and the assist right, and its session is not
  // view-only unless it may present even so.
  bool Permitted() const;

  // Set once the window is closed and the presentation left the player.
  base::Event& Closed() { return closed_; }
  base::Signal& ViewChanged() { return viewChanged_; }

  // Queues message for the show loop; a full inbox ends the presentation.
  void put(proto::AIPresentation message);
  void setView(bool full, bool hidden, const std::string& title);
  // Hands the wishes made since the last call to view, the latest values
  // only.
  void ApplyView(View& view);
  // Sends an AIPresentationResult of this presentation to its owner.
  base::Error Reply(const std::string& status, const std::string& text);

  // What the presentation's tasks are doing, for the log of a window that
  // does not close: one "name: state" entry per task.
  void setTask(const std::string& name, const std::string& state);
  void endTask(const std::string& name);
  std::string tasks() const;

 private:
  friend class Player;

  base::Context scope_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  base::Error cause_;                             // under mu_
  std::map<std::string, std::string> taskStates_;  // under mu_
  base::Event closed_;

  std::mutex viewMu_;
  bool full_ = false;         // under viewMu_
  bool hidden_ = false;       // under viewMu_
  bool fullChanged_ = false;  // under viewMu_
  std::string title_;         // under viewMu_
  base::Signal viewChanged_;
};

// Takes every presentation message of the agent: decides who may present,
// keeps at most one presentation per presenter and answers on the owner's
// control channel. One per agent; its destructor waits for every task.
class Player {
 public:
  // system names the platform in failure texts ("macOS").
  explicit Player(std::string system, base::Clock& clock = base::SystemClock());
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  ~Player();

  // Takes one message read from owner's control channel. Never waits for a
  // window; the only error is that of sending a refusal.
  base::Error Handle(const std::shared_ptr<transport::Session>& owner, const Presenter& by,
                     const std::shared_ptr<Host>& host, const proto::AIPresentation& message);

  // Waits until the tasks of every presentation have ended, for an owner that
  // keeps the player for the whole process.
  void Wait();

  // Decodes every picture within its presentation's scope; tests hold
  // decodes and count those running at once here.
  std::function<base::Result<Image>(const proto::Bytes&, const base::Context&)> decode = DecodePicture;

  const std::string System;

 private:
  friend class slideshow;

  void run(const std::shared_ptr<Presentation>& n, const std::shared_ptr<Presentation>& previous,
           const std::shared_ptr<Host>& host, const proto::AIPresentation& first);
  void watch(const std::shared_ptr<Presentation>& n);
  void EndOnEscape(const std::shared_ptr<Presentation>& n, std::shared_ptr<base::Event> escaped);
  std::pair<std::string, std::string> show(const std::shared_ptr<Presentation>& n, Host& host,
                                           const proto::AIPresentation& first);

  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Presentation>> current_;  // under mu_
  base::TaskGroup tasks_;
};

}  // namespace kiv::player

#endif  // KIV_PLAYER_PLAYER_H_
