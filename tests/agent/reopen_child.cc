// A child for the reopen tests. "bundle" prints the app bundle it runs
// from. "reopen PATH" starts the reopen script for PATH and this process,
// prints "started" (or the error), then waits for its standard input to end
// before it exits, so that the test decides when it is gone.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "agent/app_bundle.h"
#include "agent/drophelp_reopen.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "bundle" && argc == 2) {
    std::printf("%s", kiv::agent::appBundle().c_str());
    return 0;
  }
  if (mode == "reopen" && argc == 3) {
    kiv::base::Error err = kiv::agent::reopenAfterExit(argv[2], getpid(), KIV_TEST_OPENER);
    std::printf("%s\n", err ? err.Text().c_str() : "started");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return err ? 1 : 0;
  }
  return 2;
}
