#include "agent/still_actions.h"

namespace kiv::agent {

using base::Error;
using base::Result;

namespace {
Error notYet() { return Error("agent: still actions are not built yet"); }
}  // namespace

const Error& ErrPersonPressedEsc() {
  static const Error& err = *new Error(Error::Sentinel("The person pressed Esc."));
  return err;
}

proto::AIResult stillAction(stillActionDesktop&, const proto::AIRequest&) {
  return stillResult(notYet());
}

proto::AIResult stillResult(const Error& err) {
  proto::AIResult result;
  result.Status = err ? "error" : "ok";
  result.Error = err.Text();
  return result;
}

Error sendStillInput(const proto::AIRequest&, const proto::AIResult&, const stillSend&,
                     const stillCheck&, const stillCheck&, const std::function<Error()>&) {
  return notYet();
}

Result<std::string> waitStillAnswer(const base::Context&, stillAnswers&, uint32_t,
                                    const stillCheck&, base::Clock&) {
  return notYet();
}

Error waitStill(const stillCheck&, const stillSample&, base::Clock&) { return notYet(); }

stillDesktop::stillDesktop(base::Context ctx, macScreens& screens, uint64_t frameCounter,
                           stillHooks hooks, stillDesktopConfig config)
    : ctx_(ctx), screens_(screens), config_(std::move(config)),
      pictures_(std::move(ctx), screens, frameCounter, std::move(hooks)) {}

stillDesktop::~stillDesktop() = default;

Result<std::string> stillDesktop::assist(const proto::AIRequest&) { return notYet(); }
void stillDesktop::clearAssist() {}
Error stillDesktop::control(const proto::AIRequest&) { return notYet(); }
Result<proto::AIResult> stillDesktop::picture(const proto::AIRequest& request,
                                              const std::string& status) {
  return pictures_.picture(request, status);
}
Error stillDesktop::validFrame(const proto::AIRequest& request) {
  return pictures_.validFrame(request);
}
bool stillDesktop::viewOnly() { return config_.viewOnly && config_.viewOnly(); }
std::pair<uint64_t, proto::AIResult> stillDesktop::batchState() { return pictures_.batchState(); }
Error stillDesktop::controlWithEscape(const proto::AIRequest&, const base::Event&) {
  return notYet();
}
Error stillDesktop::refresh() { return pictures_.refresh(); }
Error stillDesktop::waitStill(const stillCheck&) { return notYet(); }
Result<overlay::EscapeWatch> stillDesktop::watchControl() { return notYet(); }
Error stillDesktop::joinOverlay() { return notYet(); }
Error stillDesktop::showStill(const proto::AIRequest&, uint32_t) { return notYet(); }
Error stillDesktop::inject(const proto::AIRequest&, const base::Event&, const proto::Message&) {
  return notYet();
}
void stillDesktop::leaveHelper() {}

}  // namespace kiv::agent
