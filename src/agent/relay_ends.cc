#include "agent/relay_ends.h"

#include <span>

#include "base/gofmt.h"
#include "base/log.h"
#include "proto/message.h"

namespace kiv::agent {

void sessionEnder::end(const std::shared_ptr<transport::Session>& session, std::string_view text) {
  // The timer is armed before the task starts, so a task that is slow to
  // start cannot delay the close either.
  auto timer = std::make_shared<base::Timer>(clock_.AfterFunc(kEndWait, [session] { session->Close(); }));
  tasks_.Go([session, timer, status = proto::Status{2, std::string(text)}] {
    (void)session->Video->Send(status);
    (void)session->Control->Send(status);
    session->Close();
    timer->Stop();
  });
}

int endRelayed(sessionEnder& ender, const std::vector<std::shared_ptr<transport::Session>>& sessions,
               std::string_view relaySession) {
  if (relaySession.empty()) return 0;
  int ended = 0;
  for (const std::shared_ptr<transport::Session>& session : sessions) {
    if (session->RelaySession() != relaySession) continue;
    base::Logf("[RELAY] ending session {}: {}", base::gofmt::Hex(std::span<const uint8_t>(session->ID)),
               kEndedByRelayAdmin);
    ender.end(session, kEndedByRelayAdmin);
    ++ended;
  }
  return ended;
}

}  // namespace kiv::agent
