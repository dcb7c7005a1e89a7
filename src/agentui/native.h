#ifndef KIV_AGENTUI_NATIVE_H_
#define KIV_AGENTUI_NATIVE_H_

#include <stdint.h>

// The AppKit side of the agent's menu bar, panels and notices. Strings are
// NUL-terminated UTF-8 owned by the caller; every entry copies them before
// it returns (null or invalid UTF-8 becomes the empty string unless said
// otherwise). Entries that post never wait for the main thread, and no
// posted block waits for the logic.
extern "C" {

// One menu line as the logic hands it over; arrays end with a zeroed record.
typedef struct kiv_line {
  const char* title;
  int32_t kind;     // the MenuKind value
  int32_t enabled;  // 0 or 1
  int32_t checked;  // 0 or 1
  uint64_t token;
} kiv_line;

// Main thread, before the loop: makes the status item, its menu and icons
// and the menu target. 1 with a GUI login session, else 0 (nothing made).
int kiv_menubar_prepare(void);

// Main thread: serves the main queue; never returns.
void kiv_menubar_run(void);

// Copies count lines and the tooltip (missing or invalid: "Kiv Remote") and
// posts the menu's apply step.
void kiv_menubar_update(const kiv_line* lines, int32_t count, const char* tooltip, int32_t active);

// Copies the Settings window's two checkbox titles and stores them on the
// main thread.
void kiv_settings_labels(const char* text_clipboard, const char* shell);

// Posts the reply of a settings save: the effective values, the status, the
// build line and the generation of the save it answers.
void kiv_settings_update(int32_t text_clipboard, int32_t shell, int32_t do_not_disturb,
                         const char* status, const char* build, uint64_t generation);

// Posts the relay window's update step: whether a relay is configured, the
// relay line, the trusted e-mail addresses one a line, and the result of a
// relay action ("" for a refresh, which keeps the shown result).
void kiv_relay_update(int32_t configured, const char* line, const char* emails, const char* status);

// Posts the connection-request panel's show step for request id (never 0).
void kiv_request_show(uint64_t id, const char* viewer, const char* address, const char* countdown);

// Posts the panel's hide step for request id.
void kiv_request_hide(uint64_t id);

// Posts a notice: a small panel at the top right of the menu-bar screen for
// 8 seconds.
void kiv_notice_show(const char* title, const char* text);

// Queues a menu action (text may be null; invalid UTF-8 is queued as "").
// 1 queued, 0 refused (16 pending). Any thread; returns at once.
int32_t kiv_menubar_push(int32_t action, uint64_t token, const char* text);

// Blocks until an action is queued and returns it, storing its token and
// handing over its text (malloc'ed, the caller frees it; null when none).
// -1 once the queue was closed (tests only).
int32_t kiv_menubar_wait(uint64_t* token, char** text);

// The app's login item, looked up by the name of its LaunchAgent property
// list. These run synchronously on the calling task and make no windows;
// error texts are malloc'ed copies the caller frees.

// The status of the app's agent service: 0 not registered, 1 enabled, 2
// waiting for approval, 3 not in this app, or another value of the system's.
int32_t kiv_loginitem_status(const char* plist);

// Registers the service unless it is already enabled. Returns the status
// afterwards (also when the registration failed but left it waiting for
// approval), or -1 with the error's description ("unknown error" when it has
// none) in *error.
int32_t kiv_loginitem_register(const char* plist, char** error);

// Unregisters the service; nothing to do at status 0 or 3. 0, or -1 with the
// description in *error as for kiv_loginitem_register.
int32_t kiv_loginitem_unregister(const char* plist, char** error);

// Opens System Settings at the Login Items pane.
void kiv_loginitem_open_settings(void);

// Makes the application an accessory one, activates it and runs a modal
// alert with title, text and one "OK" button until it is dismissed. Main
// thread, before any loop runs.
void kiv_loginitem_notice(const char* title, const char* text);

// The Drophelp window's complete state as the window model hands it over;
// texts are owned by the model during the call.
typedef struct kiv_dh_state {
  const char* kiv_id;
  const char* state;
  const char* server;
  int32_t relay_connected;  // 0 or 1
  const char* problem;
  uint64_t request;  // the question's id; 0 without one
  const char* ask;
  const char* ask_detail;
  uint64_t session;  // the session's id; 0 without one
  const char* connected;
  const char* session_detail;
  const char* mode;
  int32_t view_only;      // 0 or 1
  int32_t screen;         // 2 checking, 1 allowed, 0 not allowed
  int32_t accessibility;  // same values
  int32_t can_reopen;     // 0 or 1
} kiv_dh_state;

// Main thread, before the loop: sets up the Drophelp application (a regular
// app with its main menu). 1 with a GUI login session, else 0 (nothing made).
int kiv_dh_prepare(void);

// Main thread: runs the application's loop; never returns.
void kiv_dh_run(void);

// Copies the record and posts it; the first builds the window.
void kiv_dh_update(const kiv_dh_state* state);

// Copies the version and posts the window title "Kiv Remote Drophelp " and it.
void kiv_dh_set_version(const char* version);

// Copies width x height RGBA pixels (rows top to bottom) and posts them as
// the logo of the window still to be built. Missing pixels or a size of 0 or
// less are ignored.
void kiv_dh_set_logo(const uint8_t* pixels, int32_t width, int32_t height);

// Posts the opening of System Settings at Screen Recording (pane 1) or
// Accessibility (any other value).
void kiv_dh_open_settings(int32_t pane);

// Blocks until the window queued an action and returns it, storing its id.
// -1 once the queue was closed (tests only).
int32_t kiv_dh_wait(uint64_t* id);

}  // extern "C"

#endif  // KIV_AGENTUI_NATIVE_H_
