/*
 * Returns the fixed help text for the agent's command-line flags.
 */
#include "agent/usage.h"

namespace kiv::agent {

// Laid out as Go's flag package prints its defaults, in the order the flags
// are documented.
std::string UsageText() {
  // Each flag takes two lines: the name with its value type, then an indent of four spaces and a
  // tab before the description, with the default in parentheses at the end.
  return "Usage of kiv-remote-agent:\n"
         "  -port int\n"
         "    \tLAN listening TCP port (1..65535) (default 4771)\n"
         "  -fps int\n"
         "    \tMaximum capture rate (1..240) (default 60)\n"
         "  -bitrate int\n"
         "    \tTarget bitrate in kbps (1..1000000); High uses it, Medium half, Low a seventh "
         "(default 7000)\n"
         "  -codec string\n"
         "    \thevc|h264; default hardware HEVC, then H.264\n"
         "  -debug-no-tls\n"
         "    \tDebug measurements only: plaintext on both channels\n"
         "  -shell\n"
         "    \tAllow interactive shell sessions (the account's login shell) for this launch; "
         "Settings saves the choice\n"
         "  -no-clipboard\n"
         "    \tDisable text clipboard transfer in both directions for this launch; Settings saves "
         "the choice\n"
         "  -permission\n"
         "    \tPrint the Screen Recording permission state and main display, then exit\n";
}

}  // namespace kiv::agent
