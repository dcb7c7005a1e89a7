#include "agent/shell_session.h"

#include <span>

#include "agent/host.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "proto/message.h"
#include "shell/process.h"

namespace kiv::agent {
namespace {

constexpr const char* kFailedText = "Shell session failed on the Mac.";

base::Error runIn(const std::shared_ptr<transport::Session>& session,
                  const shell::RunOptions& options) {
  KIV_ASSIGN_OR_RETURN(std::string dir, identityDirectory());
  KIV_RETURN_IF_ERROR(base::MakeDirs(dir));
  return shell::Run(session, dir, options);
}

}  // namespace

void shellSession(const std::shared_ptr<transport::Session>& session,
                  const shell::RunOptions& options) {
  const std::string id = base::gofmt::Hex(std::span<const uint8_t>(session->ID));
  base::Logf("[SHELL] started session={}", id);
  base::Error err = runIn(session, options);
  if (!err) {
    base::Logf("[SHELL] session={} ended", id);
    return;
  }
  const shell::Refusal* refusal = shell::refusalOf(err);
  (void)session->Video->Send(proto::Status{2, refusal ? refusal->Text : kFailedText});
  base::Logf("[SHELL] session={} ended: {}", id, err);
}

}  // namespace kiv::agent
