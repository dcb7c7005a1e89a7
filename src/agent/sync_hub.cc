/*
 * Builds the agent's sync hub on a base folder: newSyncHub creates the folder owner-only, gives
 * the hub a settle delay and a log callback, and runs Prepare once; macSyncHub supplies the user's
 * home folder and a zero settle. When no folder can be had, the reason is logged and null is
 * returned.
 */
#include "agent/sync_hub.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/result.h"

namespace kiv::agent {

namespace {

base::Result<std::string> homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  // getpwuid_r keeps the entry's strings in this buffer; an entry too large for it fails with an
  // error instead of being retried.
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int err = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
  if (err != 0) return base::PathError("getpwuid", "home folder", err);
  if (!found || !found->pw_dir || !*found->pw_dir) return base::Error("sync: no home folder for this user");
  return std::string(found->pw_dir);
}

}  // namespace

std::unique_ptr<kivsync::Hub> newSyncHub(const std::string& base, base::Duration settle) {
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
    base::Logf("[SYNC] unavailable: {}", base::gofmt::ErrorText(base::PathError("mkdir", base, errno)));
    return nullptr;
  }
  kivsync::AgentOptions opts{base, settle, [](std::string_view line) { base::Log(line); }};
  auto hub = std::make_unique<kivsync::Hub>(std::move(opts));
  // A Prepare failure is only logged; the hub is still returned.
  if (base::Error err = hub->Prepare()) base::Logf("[SYNC] folder at start: {}", base::gofmt::ErrorText(err));
  return hub;
}

std::unique_ptr<kivsync::Hub> macSyncHub() {
  base::Result<std::string> home = homeFolder();
  if (!home.ok()) {
    base::Logf("[SYNC] unavailable: {}", base::gofmt::ErrorText(home.error()));
    return nullptr;
  }
  return newSyncHub(*home, base::Duration(0));
}

}  // namespace kiv::agent
