#include "agent/usage.h"

namespace kiv::agent {

std::string UsageText() {
  return "Usage of kiv-remote-agent:\n"
         "  -bitrate int\n"
         "    \tvideo bitrate in kbps (default 7000)\n"
         "  -codec string\n"
         "    \tvideo codec: hevc or h264 (default: the best the viewer supports)\n"
         "  -debug-no-tls\n"
         "    \tserve plaintext without TLS (debugging only)\n"
         "  -fps int\n"
         "    \tmaximum frames per second (default 60)\n"
         "  -no-clipboard\n"
         "    \tdisable clipboard sharing for this launch\n"
         "  -permission\n"
         "    \tprint the Screen Recording permission and the main display, then exit\n"
         "  -port int\n"
         "    \tTCP port to listen on (default 4771)\n"
         "  -shell\n"
         "    \tallow shell sessions for this launch\n";
}

}  // namespace kiv::agent
