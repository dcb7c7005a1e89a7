/*
 * Holds the state of the Drophelp window: relay status, permissions, a pending consent request and
 * a connected session, all under mu_. Every change ends with push, which snapshots that state into
 * a kiv_dh_state for the native window. A click loop started by StartDrophelp reads native actions
 * and dispatches them. Consent clicks feed the queue Ask waits on, while grant, end and settings
 * clicks run their callbacks as tasks. Close sets done_, which also ends every Ask still waiting.
 */
#include "agentui/drophelp.h"

#include <algorithm>
#include <utility>

#include "agentui/drophelp_logo.h"
#include "agentui/native.h"
#include "base/wait.h"
#include "buildinfo/buildinfo.h"

namespace kiv::agentui {
namespace {

constexpr char kConnecting[] = "Connecting to the support server…";

// Why the click loop ends Drophelp, by the end action's id.
std::string endReason(uint64_t id) {
  // Any other id reads as the window having been closed.
  if (id == 2) return "Quit (menu, Dock, logout or System Settings)";
  if (id == 3) return "End Drophelp";
  return "the window was closed";
}

}  // namespace

const base::Error& ErrAnotherSupporter() {
  // Built once and returned by the same reference on every call.
  static const base::Error err = base::Error::Sentinel("another supporter is connected");
  return err;
}

const base::Error& ErrDrophelpClosed() {
  static const base::Error err = base::Error::Sentinel("Drophelp was closed");
  return err;
}

Drophelp::Drophelp(QuitFunc quit, LogFunc logf)
    : quit_(std::move(quit)), logf_(std::move(logf)), state_(kConnecting) {}

Drophelp::~Drophelp() {
  // The queue is closed first because tasks_.Wait also waits for the click loop, which returns
  // only once kiv_dh_wait answers a negative action.
  DrophelpActionQueue().Close();
  tasks_.Wait();
}

void Drophelp::SetActions(DrophelpActions actions) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    dhActions_ = std::move(actions);
  }
  // push takes mu_ itself, so it must run after the lock is released; std::mutex would deadlock if
  // locked twice.
  push();
}

void Drophelp::SetActions(std::function<void()> askScreen,
                          std::function<void()> askAccessibility, std::function<void()> reopen) {
  SetActions(DrophelpActions{std::move(askScreen), std::move(askAccessibility), std::move(reopen)});
}

void Drophelp::SetKivID(const std::string& id) {
  // An empty id is ignored, keeping the one already shown.
  if (id.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    kivID_ = id;
  }
  push();
}

void Drophelp::SetState(const std::string& sentence) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = sentence;
  }
  push();
}

void Drophelp::SetRelayState(const std::string& server, bool connected,
                             const std::string& problem) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    relay_ = {server, problem, connected};
  }
  push();
}

void Drophelp::SetPermissions(bool screenAllowed, bool accessibilityAllowed) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const int32_t screen = screenAllowed ? 1 : 0;
    const int32_t accessibility = accessibilityAllowed ? 1 : 0;
    // No push when nothing changed.
    if (screen == screen_ && accessibility == accessibility_) return;
    screen_ = screen;
    accessibility_ = accessibility;
  }
  push();
}

base::Result<Consent> Drophelp::Ask(const base::Context& ctx, const std::string& who,
                                    const std::string& detail) {
  supportRequest request;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only one supporter at a time: a second Ask while a request or a session is held fails at
    // once.
    if (request_ || session_) return ErrAnotherSupporter();
    // nextID_ numbers both requests and sessions, so a click's id matches at most one of them.
    request = {++nextID_, who, detail, std::make_shared<base::Queue<Consent>>(1)};
    request_ = request;
    storeDetail(who, detail);
  }
  push();
  std::optional<Consent> answer;
  base::Result<Consent> result = Consent::Deny;
  // Wait returns the index of the first source ready: 0 for an answer, 1 for a cancelled context,
  // and anything else means done_ was set by Close.
  switch (base::Wait(request.answer->Receive(&answer), ctx.Done(), done_)) {
    case 0:
      result = answer.value_or(Consent::Deny);
      break;
    case 1:
      result = ctx.Err();
      break;
    default:
      result = ErrDrophelpClosed();
      break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Clears the request only if it is still this one.
    if (request_ && request_->id == request.id) request_.reset();
  }
  push();
  return result;
}

Drophelp::ReleaseFunc Drophelp::Connected(const std::string& who, bool viewOnly,
                                          std::function<void()> grant, std::function<void()> end) {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = ++nextID_;
    // Replaces any session already held without a check.
    session_ = supportSession{id, who, viewOnly, false, std::move(grant), std::move(end)};
  }
  push();
  // The release closure captures this, so it must not outlive the Drophelp. It does nothing once
  // another session has replaced this one.
  return [this, id] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!session_ || session_->id != id) return;
      session_.reset();
    }
    push();
  };
}

void Drophelp::Recording(const std::string& who, bool on) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Applies only while the named supporter is the one connected.
    if (session_ && session_->who == who) session_->recording = on;
  }
  push();
}

void Drophelp::Close() {
  // call_once makes repeated Close calls harmless.
  std::call_once(closed_, [this] { done_.Set(); });
}

bool Drophelp::Closed() const { return done_.IsSet(); }

void Drophelp::OpenSettings(int32_t pane) { kiv_dh_open_settings(pane); }

// Keeps at most kDrophelpDetails entries, newest last. Asking again under the same name moves that
// entry to the end, and the oldest entry is dropped when the list overflows.
void Drophelp::storeDetail(const std::string& who, const std::string& detail) {
  auto same = [&who](const auto& entry) { return entry.first == who; };
  details_.erase(std::remove_if(details_.begin(), details_.end(), same), details_.end());
  details_.emplace_back(who, detail);
  if (details_.size() > kDrophelpDetails) details_.erase(details_.begin());
}

std::string Drophelp::detailOf(const std::string& who) const {
  for (const auto& [asked, detail] : details_) {
    if (asked == who) return detail;
  }
  return "";
}

void Drophelp::push() {
  // pushing_ is held across both the snapshot and the update, so concurrent pushes cannot deliver
  // an older snapshot after a newer one.
  std::lock_guard<std::mutex> pushing(pushing_);
  std::string kivID, state, server, problem, ask, askDetail, connected, sessionDetail, mode;
  kiv_dh_state record{};
  {
    std::lock_guard<std::mutex> lock(mu_);
    kivID = kivID_;
    state = state_;
    server = relay_.server;
    problem = relay_.problem;
    record.relay_connected = relay_.connected ? 1 : 0;
    if (request_) {
      record.request = request_->id;
      ask = request_->who + " wants to connect";
      askDetail = request_->detail;
    }
    if (session_) {
      record.session = session_->id;
      connected = (session_->recording ? "● Recording: " : "Connected: ") + session_->who;
      sessionDetail = detailOf(session_->who);
      mode = session_->viewOnly ? "can see this Mac (no control)" : "can see and control this Mac";
      record.view_only = session_->viewOnly ? 1 : 0;
    }
    record.screen = screen_;
    record.accessibility = accessibility_;
    record.can_reopen = dhActions_.Reopen ? 1 : 0;
  }
  // These pointers stay valid only while the local strings live, which covers the kiv_dh_update
  // call.
  record.kiv_id = kivID.c_str();
  record.state = state.c_str();
  record.server = server.c_str();
  record.problem = problem.c_str();
  record.ask = ask.c_str();
  record.ask_detail = askDetail.c_str();
  record.connected = connected.c_str();
  record.session_detail = sessionDetail.c_str();
  record.mode = mode.c_str();
  kiv_dh_update(&record);
}

void Drophelp::clicks() {
  for (;;) {
    uint64_t id = 0;
    const int32_t action = kiv_dh_wait(&id);
    if (action < 0) return;
    act(action, id);
  }
}

void Drophelp::act(int32_t action, uint64_t id) {
  DrophelpActions actions;
  std::shared_ptr<base::Queue<Consent>> answer;
  std::optional<supportSession> session;
  {
    std::lock_guard<std::mutex> lock(mu_);
    actions = dhActions_;
    // Matching the click's id means a click from a request or session that is no longer current
    // finds nothing.
    if (request_ && request_->id == id) answer = request_->answer;
    if (session_ && session_->id == id) session = session_;
  }
  switch (action) {
    case kDrophelpEnd:
      end(id);
      return;
    case kDrophelpDeny:
    case kDrophelpView:
    case kDrophelpControl:
      // The first answer fills the one slot; later clicks are dropped.
      if (answer) answer->TryPush(static_cast<Consent>(action - kDrophelpDeny));
      return;
    case kDrophelpGrant:
      // Grant applies only to a current view-only session. The flag is cleared and shown before
      // the grant callback starts.
      if (!session || !session->viewOnly) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (session_ && session_->id == id) session_->viewOnly = false;
      }
      push();
      run(session->grant);
      return;
    case kDrophelpEndSession:
      if (session) run(session->end);
      return;
    case kDrophelpReopen:
      run(actions.Reopen);
      return;
    case kDrophelpAskScreen:
      run(actions.AskScreen);
      return;
    case kDrophelpAskAccess:
      run(actions.AskAccessibility);
      return;
    default:
      return;
  }
}

// Close runs before quit, so any Ask still waiting returns ErrDrophelpClosed.
void Drophelp::end(uint64_t id) {
  if (logf_) logf_("[DROPHELP] ending: " + endReason(id));
  Close();
  if (quit_) quit_();
}

void Drophelp::run(std::function<void()> fn) {
  // Callbacks run as tasks so the click loop never blocks on them. An empty function is skipped.
  if (fn) tasks_.Go(std::move(fn));
}

std::unique_ptr<Drophelp> StartDrophelp(Drophelp::QuitFunc quit, Drophelp::LogFunc logf) {
  auto model = std::make_unique<Drophelp>(std::move(quit), std::move(logf));
  setLogo();
  kiv_dh_set_version(buildinfo::Display().c_str());
  // The first push shows the connecting state and the version before any click can arrive.
  model->push();
  Drophelp* m = model.get();
  // The click loop runs on tasks_, which the destructor waits for.
  m->tasks_.Go([m] { m->clicks(); });
  return model;
}

}  // namespace kiv::agentui
