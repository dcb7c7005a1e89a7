#include "agent/session_services.h"

#include <cctype>
#include <limits>
#include <utility>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/utf8.h"
#include "proto/sync.h"
#include "relay/ai_grant.h"
#include "transport/relay_probe.h"

namespace kiv::agent {

namespace {

constexpr size_t kMaxHelperName = 32;

std::mutex& overlayMu() {
  static std::mutex mu;
  return mu;
}

overlayScreen& overlayState() {
  static overlayScreen screen;
  return screen;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

base::Error sessionSync::refuse(uint8_t reason, const std::string& text) {
  return session->Control->Send(proto::SyncState{reason, text});
}

base::Error sessionSync::open() {
  std::lock_guard lock(mu_);
  if (requests_ == std::numeric_limits<uint64_t>::max()) {
    return refuse(4, "Kiv Sync request counter exhausted.");
  }
  requests_++;
  if (!relay && transport::Relayed(*session->Control->Conn)) {
    return refuse(5, "Kiv Sync through the relay is not available on this platform yet.");
  }
  if (session->AI && !session->AI->Allows(relay::AIGrant::Sync)) {
    return refuse(4, "This AI account does not have Sync access.");
  }
  if (allowed && !allowed()) {
    return refuse(4, "Kiv Sync is not allowed on this computer for this session.");
  }
  return refuse(4, "Kiv Sync is not available on this computer.");
}

void sessionSync::wait() {}

base::Error sessionPostit::refresh() { return {}; }

base::Error sessionPostit::edit(const proto::PostitEdit& edit) {
  proto::PostitState state;
  state.Reply = edit.ID;
  state.Error = "This computer has no post-it.";
  return session_.Control->Send(state);
}

void sessionPostit::stop() {}

base::Result<std::unique_ptr<sessionPostit>> startPostit(postitBook* book,
                                                         transport::Session& session) {
  (void)book;  // the agent opens no post-it book on this build
  return std::make_unique<sessionPostit>(session);
}

std::string assistName(const std::string& name, const proto::Hello& hello) {
  std::string chosen = name;
  if (chosen.empty()) chosen = hello.Username;
  if (chosen.empty()) chosen = hello.Hostname;
  if (chosen.empty()) chosen = "Helper";
  if (base::utf8::RuneCount(chosen) <= kMaxHelperName) return chosen;
  return std::string(base::utf8::CutRunes(chosen, kMaxHelperName)) + "…";
}

void SetScreen(uint32_t id, const rect& area, double scale) {
  std::lock_guard lock(overlayMu());
  overlayState() = overlayScreen{id, area, scale};
}

overlayScreen CurrentScreen() {
  std::lock_guard lock(overlayMu());
  return overlayState();
}

assistSession::assistSession(transport::Session& session, std::string name)
    : session_(session), name_(std::move(name)) {
  task_ = std::thread([this] { update(); });
}

assistSession::~assistSession() { close(); }

void assistSession::update() {
  proto::AssistState state;
  state.Text = "Pointing is not available on this computer.";
  (void)session_.Control->Send(state);
}

void assistSession::follow(uint64_t generation, const rect& area,
                           const std::function<void()>& first) {
  std::lock_guard lock(mu_);
  if (first) first();
  generation_ = generation;
  area_ = area;
}

// Without a helper on the overlay there is nothing to point, show or draw on.
void assistSession::point(const proto::Point&) {}
void assistSession::bubble(const proto::Bubble&) {}
void assistSession::ink(const proto::Ink&) {}

void assistSession::heldClick(const proto::HeldClick& msg) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  (void)session_.Control->Send(proto::BubbleAnswer{msg.ID, 2});
}

void assistSession::setCopy(assistCopy copy) {
  std::lock_guard lock(mu_);
  copy_ = std::move(copy);
}

void assistSession::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  if (task_.joinable()) task_.join();
}

std::pair<uint64_t, rect> assistSession::followed() {
  std::lock_guard lock(mu_);
  return {generation_, area_};
}

std::unique_ptr<assistSession> startAssist(transport::Session& session, const std::string& name,
                                           bool presentation, assistInput input,
                                           bool systemHelper, std::function<void()> hubBind,
                                           bool viewOnlyAssist, std::function<void()> bound) {
  // Only a helper on the overlay uses these; none can join on this build.
  (void)presentation;
  (void)input;
  (void)systemHelper;
  (void)hubBind;
  (void)viewOnlyAssist;
  (void)bound;
  return std::make_unique<assistSession>(session, assistName(name, session.ClientHello));
}

presenter macPresenter(const transport::Session& session) {
  presenter who;
  who.Name = session.ClaimedName();
  who.AI = session.AI != nullptr;
  if (session.AI) {
    who.Key = "ai:" + session.AI->Account;
  } else if (!session.ViewerEmail.empty()) {
    who.Key = "relay:" + lower(session.ViewerEmail);
  } else if (!session.ViewerFingerprint.empty()) {
    who.Key = "key:" + session.ViewerFingerprint;
  }
  who.Assist = !session.AI || session.AI->Allows(relay::AIGrant::Assist);
  return who;
}

base::Error presentationPlayer::Handle(transport::Session& session, const presenter& who,
                                       const macHost& host,
                                       const proto::AIPresentation& presentation) {
  (void)who;
  (void)host;
  proto::AIPresentationResult result;
  result.ID = presentation.ID;
  result.Status = "error";
  result.Error = "Presentations are not available on this computer.";
  return session.Control->Send(result);
}

presentationPlayer& agentPlayer() {
  static presentationPlayer player;
  return player;
}

recorder recorderName(const transport::Session& session, const std::string& name) {
  if (session.AI) return {session.AI->Name, true};
  return {assistName(name, session.ClientHello), false};
}

void recordingMark::set(bool on) {
  std::lock_guard lock(mu_);
  if (on) {
    on_ = true;
    base::Logf("[RECORD] mark for {} not shown: {}", recorder_.Name,
               "overlay: no overlay on this computer");
    return;
  }
  if (on_) base::Logf("[RECORD] {} stopped recording", recorder_.Name);
  on_ = false;
}

void recordingMark::follow(const rect& area) {
  std::lock_guard lock(mu_);
  if (!area.empty()) area_ = area;
}

bool recordingMark::on() {
  std::lock_guard lock(mu_);
  return on_;
}

rect recordingMark::area() {
  std::lock_guard lock(mu_);
  return area_;
}

}  // namespace kiv::agent
