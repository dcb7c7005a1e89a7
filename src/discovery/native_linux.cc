// The DNS-SD native layer over Avahi's implementation of the dns_sd.h
// interface, which talks to avahi-daemon over the system D-Bus.
//
// DNSServiceRegister there makes blocking D-Bus calls with no limit of ours:
// a bus that accepts and never answers holds it for as long as libdbus
// waits. So the registration itself runs on a thread of its own, and
// kiv_reg_start returns at once; the caller's polling, with its reply limit
// and its cancellation, then sees the outcome through kiv_reg_wait.

#include <dns_sd.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "discovery/native.h"

namespace {

constexpr char kServiceType[] = "_kivremote._tcp";
constexpr char kDomain[] = "local.";

// One registration as the native layer sees it, shared by the caller's
// kiv_reg and the thread that runs DNSServiceRegister, so that either may
// be the last to let go of it.
struct Pending {
  Pending() : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Pending() {
    if (wake >= 0) close(wake);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  std::mutex mu;
  // Readable once DNSServiceRegister has returned.
  int wake;
  std::string name;
  std::string txt;
  uint16_t port = 0;
  bool started = false;
  // The owner stopped before DNSServiceRegister returned; the thread then
  // withdraws whatever it got.
  bool abandoned = false;
  DNSServiceErrorType startErr = kDNSServiceErr_NoError;
  DNSServiceRef ref = nullptr;
  std::thread task;
  // What the reply callback reported, copied to the kiv_reg by kiv_reg_wait.
  bool replied = false;
  int32_t err = 0;
  std::string registered;
};

using Shared = std::shared_ptr<Pending>;

Pending& pendingOf(const kiv_reg* state) { return **static_cast<Shared*>(state->ref); }

void DNSSD_API onRegisterReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType errorCode,
                               const char* name, const char*, const char*, void* context) {
  Pending* p = static_cast<Pending*>(context);
  std::lock_guard lock(p->mu);
  p->replied = true;
  p->err = errorCode;
  if (name != nullptr) p->registered = name;
}

void registerService(const Shared& p) {
  DNSServiceRef ref = nullptr;
  DNSServiceErrorType err = DNSServiceRegister(
      &ref, 0, 0, p->name.c_str(), kServiceType, kDomain, nullptr, htons(p->port),
      static_cast<uint16_t>(p->txt.size()), p->txt.empty() ? nullptr : p->txt.data(),
      onRegisterReply, p.get());
  bool withdraw = false;
  {
    std::lock_guard lock(p->mu);
    p->started = true;
    p->startErr = err;
    if (err == kDNSServiceErr_NoError) p->ref = ref;
    withdraw = p->abandoned && p->ref != nullptr;
  }
  if (withdraw) DNSServiceRefDeallocate(ref);
  uint64_t one = 1;
  (void)!write(p->wake, &one, sizeof one);
}

// Brings what the reply callback reported over to the caller's state.
void copyReply(kiv_reg* state, Pending& p) {
  std::lock_guard lock(p.mu);
  if (!p.replied) return;
  state->replied = 1;
  state->err = p.err;
  strncpy(state->name, p.registered.c_str(), sizeof state->name - 1);
  state->name[sizeof state->name - 1] = '\0';
}

int32_t pollFd(int fd, int32_t millis) {
  pollfd pfd{};
  pfd.fd = fd;
  pfd.events = POLLIN;
  int n = poll(&pfd, 1, millis);
  if (n == 0 || (n < 0 && errno == EINTR)) return 0;
  return n < 0 ? -1 : 1;
}

}  // namespace

extern "C" {

void kiv_reg_prepare(void) {
  // Without it the compatibility library writes a warning about itself into
  // the log at the first registration.
  setenv("AVAHI_COMPAT_NOWARN", "1", 1);
}

const char* kiv_reg_responder_hint(void) {
  return "To advertise this computer on the local network, start the system D-Bus and "
         "avahi-daemon (make run starts both when run as root).";
}

int32_t kiv_reg_start(kiv_reg* state, const char* name, uint16_t port, const void* txt,
                      uint16_t txt_len) {
  auto p = std::make_shared<Pending>();
  if (p->wake < 0) return kDNSServiceErr_NoMemory;
  p->name = name;
  if (txt != nullptr) p->txt.assign(static_cast<const char*>(txt), txt_len);
  p->port = port;
  try {
    p->task = std::thread([p] { registerService(p); });
  } catch (const std::system_error&) {
    return kDNSServiceErr_NoMemory;
  }
  state->ref = new Shared(std::move(p));
  return kDNSServiceErr_NoError;
}

int32_t kiv_reg_wait(kiv_reg* state, int32_t millis) {
  Pending& p = pendingOf(state);
  bool started = false;
  {
    std::lock_guard lock(p.mu);
    started = p.started;
  }
  if (!started) {
    int32_t woke = pollFd(p.wake, millis);
    if (woke <= 0) return woke;
  }
  // The thread has left DNSServiceRegister, so joining it cannot wait long;
  // kiv_reg_stop must never wait for a registration still stuck.
  if (p.task.joinable()) p.task.join();
  copyReply(state, p);
  if (p.startErr != kDNSServiceErr_NoError) return p.startErr;
  if (!started) return 0;
  int32_t ready = pollFd(DNSServiceRefSockFD(p.ref), millis);
  if (ready <= 0) return ready;
  DNSServiceErrorType err = DNSServiceProcessResult(p.ref);
  copyReply(state, p);
  return err == kDNSServiceErr_NoError ? 1 : err;
}

void kiv_reg_stop(kiv_reg* state) {
  if (state->ref == nullptr) return;
  Shared* shared = static_cast<Shared*>(state->ref);
  Pending& p = **shared;
  DNSServiceRef ref = nullptr;
  {
    std::lock_guard lock(p.mu);
    if (p.started) {
      ref = p.ref;
      p.ref = nullptr;
    } else {
      p.abandoned = true;
    }
  }
  if (p.task.joinable()) {
    if (p.abandoned) {
      // Still inside DNSServiceRegister, which nothing can interrupt: the
      // thread keeps the shared state alive itself, withdraws what it gets
      // if the call ever returns, and otherwise ends with the process.
      p.task.detach();
    } else {
      p.task.join();
    }
  }
  if (ref != nullptr) DNSServiceRefDeallocate(ref);
  delete shared;
  state->ref = nullptr;
}

}  // extern "C"
