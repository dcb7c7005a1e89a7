// The DNS-SD native layer over Avahi's implementation of the dns_sd.h
// interface, which talks to avahi-daemon over the system D-Bus.

#include <dns_sd.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include <arpa/inet.h>

#include "discovery/native.h"

namespace {

constexpr char kServiceType[] = "_kivremote._tcp";
constexpr char kDomain[] = "local.";

DNSServiceRef refOf(const kiv_reg* state) { return static_cast<DNSServiceRef>(state->ref); }

void DNSSD_API onRegisterReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType errorCode,
                               const char* name, const char*, const char*, void* context) {
  kiv_reg* state = static_cast<kiv_reg*>(context);
  state->replied = 1;
  state->err = errorCode;
  if (name != nullptr) {
    strncpy(state->name, name, sizeof state->name - 1);
    state->name[sizeof state->name - 1] = '\0';
  }
}

}  // namespace

extern "C" {

void kiv_reg_prepare(void) {
  // Without it the compatibility library writes a warning about itself into
  // the log at the first registration.
  setenv("AVAHI_COMPAT_NOWARN", "1", 1);
}

int32_t kiv_reg_start(kiv_reg* state, const char* name, uint16_t port, const void* txt,
                      uint16_t txt_len) {
  DNSServiceRef ref = nullptr;
  DNSServiceErrorType err = DNSServiceRegister(&ref, 0, 0, name, kServiceType, kDomain, nullptr,
                                               htons(port), txt_len, txt, onRegisterReply, state);
  state->ref = err == kDNSServiceErr_NoError ? ref : nullptr;
  return err;
}

int32_t kiv_reg_wait(kiv_reg* state, int32_t millis) {
  pollfd fd{};
  fd.fd = DNSServiceRefSockFD(refOf(state));
  fd.events = POLLIN;
  int n = poll(&fd, 1, millis);
  if (n == 0 || (n < 0 && errno == EINTR)) {
    return 0;
  }
  if (n < 0) {
    return -1;
  }
  DNSServiceErrorType err = DNSServiceProcessResult(refOf(state));
  return err == kDNSServiceErr_NoError ? 1 : err;
}

void kiv_reg_stop(kiv_reg* state) {
  if (state->ref != nullptr) {
    DNSServiceRefDeallocate(refOf(state));
    state->ref = nullptr;
  }
}

}  // extern "C"
