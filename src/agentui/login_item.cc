/*
 * Wraps the native login-item calls for C++ callers. Strings go down as C strings, and a negative
 * native return becomes a base::Error built from the heap text that the native side hands back.
 * That text is freed here once it is copied. loginItemText turns a state number into the line a
 * person reads.
 */
#include "agentui/login_item.h"

#include <cstdlib>

#include "agentui/native.h"

namespace kiv::agentui {
namespace {

// The error behind a -1 of the native side, freeing its text.
base::Error takeError(char* text) {
  // A null text gives "unknown error"; std::free on null does nothing, so the free below needs no
  // check.
  base::Error err(text != nullptr ? text : "unknown error");
  std::free(text);
  return err;
}

}  // namespace

std::string loginItemText(int state) {
  switch (state) {
    case kLoginItemNotRegistered:
      return "not registered";
    case kLoginItemEnabled:
      return "enabled";
    case kLoginItemRequiresApproval:
      return "waiting for approval in System Settings > General > Login Items";
    case kLoginItemNotFound:
      return "not in this app";
    default:
      return "unknown";
  }
}

int LoginItemStatus(const std::string& plistName) {
  return kiv_loginitem_status(plistName.c_str());
}

base::Result<int> RegisterLoginItem(const std::string& plistName) {
  char* text = nullptr;
  const int32_t state = kiv_loginitem_register(plistName.c_str(), &text);
  // Any negative state is a failure, and the out-parameter then holds the reason.
  if (state < 0) return takeError(text);
  // A state left waiting for approval (2) is returned here as a success, the same as enabled (1).
  return static_cast<int>(state);
}

base::Error UnregisterLoginItem(const std::string& plistName) {
  char* text = nullptr;
  if (kiv_loginitem_unregister(plistName.c_str(), &text) < 0) return takeError(text);
  return {};
}

void OpenLoginItemsSettings() { kiv_loginitem_open_settings(); }

void LoginItemNotice(const std::string& title, const std::string& text) {
  kiv_loginitem_notice(title.c_str(), text.c_str());
}

}  // namespace kiv::agentui
