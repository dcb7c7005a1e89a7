#include "agent/still_actions.h"

#include <cmath>
#include <utility>
#include <vector>

#include "agent/screens.h"
#include "proto/input.h"

namespace kiv::agent {

using base::Error;
using base::Result;

namespace {

using namespace std::chrono_literals;

// Every still helper draws in one colour.
const std::vector<overlay::Colour> kStillPalette = {{0x2E, 0x8B, 0xFF}};

constexpr overlay::Verdict kDismissed = 3;
constexpr size_t kTextRun = 16;

proto::AIResult withStatus(std::string status, std::string error = {}) {
  proto::AIResult result;
  result.Status = std::move(status);
  result.Error = std::move(error);
  return result;
}

// The picture of request with status, or fallback when it fails.
proto::AIResult followUp(stillActionDesktop& desktop, const proto::AIRequest& request,
                         const std::string& status, const char* fallback) {
  Result<proto::AIResult> shot = desktop.picture(request, status);
  return shot.ok() ? *std::move(shot) : withStatus(status, fallback);
}

proto::AIResult assistResult(stillActionDesktop& desktop, const proto::AIRequest& request) {
  Result<std::string> status = desktop.assist(request);
  if (!status.ok()) {
    // A question the screen change took away was not answered by anyone.
    if (request.Operation == "ask" && status.error().Is(ErrScreenChanged())) {
      return withStatus("disconnected", status.error().Text());
    }
    return stillResult(status.error());
  }
  if (!request.Shot) return withStatus(*status);
  return followUp(desktop, request, *status, kAskFollowUpFailed);
}

// Windows virtual keys that the Mac sees as extended ones: the navigation
// block and the left Windows key, which stands for Command.
bool extendedKey(uint16_t vk) { return (vk >= 33 && vk <= 46) || vk == 91; }

Error sendKeys(const std::vector<uint16_t>& keys, const stillSend& send) {
  for (uint16_t vk : keys) {
    KIV_RETURN_IF_ERROR(send(proto::Key{vk, 0, true, extendedKey(vk)}));
  }
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    KIV_RETURN_IF_ERROR(send(proto::Key{*it, 0, false, extendedKey(*it)}));
  }
  return Error();
}

// Runs of at most 16 code points; a continuation byte never starts a run.
Error sendText(const std::string& text, const stillSend& send) {
  size_t start = 0;
  size_t points = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool lead = i == text.size() || (static_cast<uint8_t>(text[i]) & 0xC0) != 0x80;
    if (!lead) continue;
    if (points == kTextRun || (i == text.size() && points > 0)) {
      KIV_RETURN_IF_ERROR(send(proto::Text{text.substr(start, i - start)}));
      start = i;
      points = 0;
    }
    ++points;
  }
  return Error();
}

Error sendMessages(const proto::AIRequest& request, const proto::AIResult& current,
                   const stillSend& send) {
  const std::string& op = request.Operation;
  if (op == "key") return sendKeys(request.Keys, send);
  if (op == "type") return sendText(request.Text, send);
  if (op == "click" || op == "scroll") return input::SendAIMouse(request, current, send);
  return Error(kInvalidControl);
}

bool outside(const proto::AIRequest& request, const proto::AIResult& current) {
  return request.X >= current.NativeWidth || request.Y >= current.NativeHeight;
}

}  // namespace

const Error& ErrPersonPressedEsc() {
  static const Error& err = *new Error(Error::Sentinel("The person pressed Esc."));
  return err;
}

proto::AIResult stillAction(stillActionDesktop& desktop, const proto::AIRequest& request) {
  const std::string& op = request.Operation;
  if (op == "shot") {
    Result<proto::AIResult> shot = desktop.picture(request, "ok");
    return shot.ok() ? *std::move(shot) : stillResult(shot.error());
  }
  if (op == "clear") {
    desktop.clearAssist();
    return withStatus("ok");
  }
  if (Error err = desktop.validFrame(request)) return stillResult(err);
  if (op == "point" || op == "ask") return assistResult(desktop, request);
  if (desktop.viewOnly()) return withStatus("error", kControlUnavailable);
  if (Error err = desktop.control(request)) return stillResult(err);
  if (!request.Shot) return withStatus("ok");
  return followUp(desktop, request, "ok", kActionFollowUpFailed);
}

proto::AIResult stillResult(const Error& err) {
  if (!err) return withStatus("ok");
  if (err.Is(ErrPersonPressedEsc())) return withStatus("esc");
  if (err.Is(ErrDesktopLocked()) || err.Is(ErrConnectionEnded())) {
    return withStatus("disconnected", err.Text());
  }
  if (err.Is(capture::ErrSwitching()) || err.Is(capture::ErrRebuild())) {
    return withStatus("error", ErrScreenChanged().Text());
  }
  return withStatus("error", err.Text());
}

Error sendStillInput(const proto::AIRequest& request, const proto::AIResult& current,
                     const stillSend& send, const stillCheck& check, const stillCheck& settle,
                     const std::function<Error()>& reset) {
  Error err = sendMessages(request, current, send);
  if (!err) err = request.Wait ? settle() : check();
  return Error::Join({err, reset()});
}

Result<std::string> waitStillAnswer(const base::Context& ctx, stillAnswers& answers,
                                    uint32_t question, const stillCheck& check,
                                    base::Clock& clock) {
  base::Until timeout = base::After(clock, kAskTimeout);
  base::Ticker ticker(clock, kAskCheckEvery);
  for (;;) {
    std::optional<stillAnswer> answer;
    switch (base::Wait(ctx.Done(), answers.Receive(&answer), ticker, timeout)) {
      case 0:
        return ErrConnectionEnded();
      case 1:
        if (!answer) return ErrConnectionEnded();
        if (answer->id != question) break;
        return std::string(answer->verdict == kDismissed ? "esc" : "space");
      case 2:
        KIV_RETURN_IF_ERROR(check());
        break;
      default:
        return std::string("timeout");
    }
  }
}

Error waitStill(const stillCheck& check, const stillSample& sample, base::Clock& clock) {
  const base::TimePoint deadline = clock.Now() + kStillLimit;
  base::TimePoint stillSince = clock.Now();
  std::optional<capture::RGBAImage> previous;
  for (;;) {
    KIV_RETURN_IF_ERROR(check());
    KIV_ASSIGN_OR_RETURN(const capture::RGBAImage* picture, sample());
    const bool same = previous && previous->Width == picture->Width &&
                      previous->Height == picture->Height && previous->Pix == picture->Pix;
    if (!same) {
      stillSince = clock.Now();
      previous = *picture;
    }
    if (clock.Now() - stillSince >= kStillFor || clock.Now() >= deadline) break;
    clock.Sleep(kStillLookEvery);
  }
  return check();
}

stillDesktop::stillDesktop(base::Context ctx, macScreens& screens, uint64_t frameCounter,
                           stillHooks hooks, stillDesktopConfig config)
    : ctx_(ctx),
      screens_(screens),
      config_(std::move(config)),
      pictures_(std::move(ctx), screens, frameCounter, [this, hooks]() mutable {
        std::function<void()> also = std::move(hooks.leaveHelper);
        hooks.leaveHelper = [this, also] {
          leaveHelper();
          if (also) also();
        };
        return std::move(hooks);
      }()) {}

stillDesktop::~stillDesktop() { leaveHelper(); }

bool stillDesktop::viewOnly() { return config_.viewOnly && config_.viewOnly(); }

Result<proto::AIResult> stillDesktop::picture(const proto::AIRequest& request,
                                              const std::string& status) {
  return pictures_.picture(request, status);
}

Error stillDesktop::validFrame(const proto::AIRequest& request) {
  return pictures_.validFrame(request);
}

std::pair<uint64_t, proto::AIResult> stillDesktop::batchState() { return pictures_.batchState(); }

Error stillDesktop::refresh() { return pictures_.refresh(); }

void stillDesktop::clearAssist() { leaveHelper(); }

void stillDesktop::leaveHelper() {
  if (!helper_) return;
  helper_->Leave();
  helper_.reset();
}

Error stillDesktop::joinOverlay() {
  std::weak_ptr<stillAnswers> link = answers_;
  auto joined = overlay::Join(config_.name, kStillPalette,
                              [link](uint32_t id, overlay::Verdict verdict, uint64_t) {
                                if (std::shared_ptr<stillAnswers> answers = link.lock()) {
                                  answers->TryPush(stillAnswer{id, verdict});
                                }
                              });
  if (!joined.ok()) return joined.error();
  helper_ = std::move(*joined);
  return Error();
}

Result<std::string> stillDesktop::assist(const proto::AIRequest& request) {
  if (outside(request, pictures_.batchState().second)) return Error(kOutsidePicture);
  if (!helper_) KIV_RETURN_IF_ERROR(joinOverlay());
  KIV_RETURN_IF_ERROR(validFrame(request));
  const uint32_t question = ++questions_;
  KIV_RETURN_IF_ERROR(showStill(request, question));
  if (request.Operation != "ask") return std::string("ok");
  const overlay::Helper* asking = helper_.get();
  Result<std::string> status = waitStillAnswer(
      ctx_, *answers_, question, [this, &request] { return validFrame(request); }, *config_.clock);
  if (helper_ && helper_.get() == asking) helper_->DismissBubble();
  return status;
}

Error stillDesktop::showStill(const proto::AIRequest& request, uint32_t question) {
  const capture::Stream* stream = pictures_.stream();
  if (stream == nullptr) return ErrScreenChanged();
  const int left = static_cast<int>(std::lround(stream->Scale * stream->Left));
  const int top = static_cast<int>(std::lround(stream->Scale * stream->Top));
  const overlay::Rect area{{left, top}, {left + stream->Width, top + stream->Height}};
  const std::string text = request.Operation == "ask" ? request.Text : std::string();
  return screens_.withEvent(pictures_.event(), [&] {
    overlay::SetScreen(stream->ID, area, stream->Scale);
    return helper_->ShowStill(stream->ID, left + request.X, top + request.Y, question, text);
  });
}

Error stillDesktop::refusal(const std::string& operation) {
  if (!config_.access) return Error();
  const std::string text = config_.access(operation);
  return text.empty() ? Error() : Error(text);
}

Result<overlay::EscapeWatch> stillDesktop::watchControl() {
  KIV_RETURN_IF_ERROR(pictures_.desktopReady());
  const stillInput& in = config_.input;
  if (!in.controller || in.gate == nullptr || in.backend == nullptr || !in.gate->Refresh(false)) {
    return Error(kAccessibilityMissing);
  }
  return overlay::WatchEscape();
}

Error stillDesktop::control(const proto::AIRequest& request) {
  KIV_ASSIGN_OR_RETURN(overlay::EscapeWatch watch, watchControl());
  Error err = controlWithEscape(request, *watch.signal);
  watch.stop();
  return err;
}

Error stillDesktop::controlWithEscape(const proto::AIRequest& request, base::Event& esc) {
  if (esc.IsSet()) return ErrPersonPressedEsc();
  KIV_RETURN_IF_ERROR(refusal(request.Operation));
  KIV_RETURN_IF_ERROR(validFrame(request));
  const stillInput& in = config_.input;
  const capture::Stream* stream = pictures_.stream();
  if (!in.controller || in.gate == nullptr || in.backend == nullptr) {
    return Error(kAccessibilityMissing);
  }
  if (stream == nullptr) return ErrScreenChanged();
  in.controller->SetArea(0, 0, stream->Width, stream->Height);
  const stillCheck check = [this, &esc, &request]() -> Error {
    if (esc.IsSet()) return ErrPersonPressedEsc();
    KIV_RETURN_IF_ERROR(refusal(request.Operation));
    return validFrame(request);
  };
  return sendStillInput(
      request, pictures_.batchState().second,
      [this, &esc, &request](const proto::Message& msg) { return inject(request, esc, msg); },
      check, [this, &check] { return waitStill(check); },
      [&in] { return in.controller->Reset(); });
}

Error stillDesktop::inject(const proto::AIRequest& request, base::Event& esc,
                           const proto::Message& msg) {
  const stillInput& in = config_.input;
  return in.gate->Admit([&] {
    return screens_.withEvent(pictures_.event(), [&]() -> Error {
      if (esc.IsSet()) return ErrPersonPressedEsc();
      KIV_RETURN_IF_ERROR(pictures_.desktopReady());
      const capture::Stream* stream = pictures_.stream();
      if (stream == nullptr || stream->Changed()) return ErrScreenChanged();
      KIV_RETURN_IF_ERROR(refusal(request.Operation));
      in.backend->SetDisplay(stream->Width, stream->Height, stream->Left, stream->Top,
                             stream->Scale);
      return in.controller->HandleGuarded(msg, nullptr);
    });
  });
}

Error stillDesktop::waitStill(const stillCheck& check) {
  return agent::waitStill(
      check, [this] { return pictures_.sample(0, std::chrono::nanoseconds(0)); }, *config_.clock);
}

}  // namespace kiv::agent
