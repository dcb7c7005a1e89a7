// The login item over the simulated Mac's app-service registry.
#include <cstdlib>
#include <cstring>
#include <string>

#include "agentui/headless_linux.h"
#include "agentui/native.h"
#include "sim/launchd.h"

namespace {

constexpr int32_t kEnabled = 1;
constexpr int32_t kRequiresApproval = 2;
constexpr int32_t kNotRegistered = 0;
constexpr int32_t kNotFound = 3;

// Hands the error's description to the caller as a heap copy; -1.
int32_t fail(const kiv::base::Error& err, char** error) {
  const std::string text = err.Text().empty() ? "unknown error" : err.Text();
  if (error != nullptr) *error = strdup(text.c_str());
  return -1;
}

}  // namespace

using kiv::agentui::headless::Text;

extern "C" int32_t kiv_loginitem_status(const char* plist) {
  return kiv::sim::LoginItemStatus(Text(plist));
}

extern "C" int32_t kiv_loginitem_register(const char* plist, char** error) {
  const std::string name = Text(plist);
  if (kiv::sim::LoginItemStatus(name) == kEnabled) return kEnabled;
  kiv::base::Error err = kiv::sim::RegisterLoginItem(name);
  const int32_t after = kiv::sim::LoginItemStatus(name);
  // A registration the person still has to approve is as far as the system
  // goes on its own.
  if (!err || after == kRequiresApproval) return after;
  return fail(err, error);
}

extern "C" int32_t kiv_loginitem_unregister(const char* plist, char** error) {
  const std::string name = Text(plist);
  const int32_t now = kiv::sim::LoginItemStatus(name);
  if (now == kNotRegistered || now == kNotFound) return 0;
  kiv::base::Error err = kiv::sim::UnregisterLoginItem(name);
  return err ? fail(err, error) : 0;
}

extern "C" void kiv_loginitem_open_settings(void) { kiv::sim::OpenLoginItemsSettings(); }

extern "C" void kiv_loginitem_notice(const char* title, const char* text) {
  kiv::sim::RecordApplication("activation policy accessory");
  kiv::sim::RecordApplication("activate");
  kiv::sim::ShowLoginItemNotice(Text(title), Text(text));
}
