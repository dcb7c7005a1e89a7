#ifndef KIV_DISCOVERY_NATIVE_H_
#define KIV_DISCOVERY_NATIVE_H_

#include <stdint.h>

// The platform side of DNS-SD advertising: one service registration with the
// system's mDNS responder, polled by its owner.
//
// A kiv_reg is allocated zeroed by the caller and owned by it; the functions
// below only fill and use it. One thread at a time may use a kiv_reg; the
// reply callback runs inside kiv_reg_wait on the thread that called it.

#ifdef __cplusplus
extern "C" {
#endif

// The native registration state.
typedef struct kiv_reg {
  // The DNS-SD service reference; opaque to the caller, null when none.
  void* ref;
  // Set to 1 by the reply callback.
  int32_t replied;
  // The DNS-SD error code of the reply (0 for success).
  int32_t err;
  // The instance name the responder registered, NUL-terminated.
  char name[256];
} kiv_reg;

// Prepares the process for DNS-SD before any thread starts (it may change
// the environment). Call once from main; harmless when called again.
void kiv_reg_prepare(void);

// Registers the instance name (NUL-terminated) as a "_kivremote._tcp"
// service in "local." on every interface, on port (host byte order), with the
// TXT record's txt_len bytes, and fills state->ref. Returns at once: the
// registration goes on in the background, and a failure of it is answered
// by a later kiv_reg_wait as its negative DNS-SD error code. Answers the
// DNS-SD error code of starting, 0 for success; on an error state->ref stays
// null. The name and the TXT bytes are copied.
int32_t kiv_reg_start(kiv_reg* state, const char* name, uint16_t port, const void* txt,
                      uint16_t txt_len);

// Waits up to millis for the responder's socket to become readable. Answers 0
// when nothing arrived or a signal interrupted the wait, -1 for another wait
// error, 1 when one result was processed and its (negative) DNS-SD error code
// when processing failed.
int32_t kiv_reg_wait(kiv_reg* state, int32_t millis);

// A sentence for the person reading the log, saying what to start when no
// responder could be reached ("To advertise ... start ..."); static text.
const char* kiv_reg_responder_hint(void);

// Deallocates the service reference, which withdraws the service, when there
// is one, and clears it. Never waits for a registration still in progress:
// that one is withdrawn as soon as it completes.
void kiv_reg_stop(kiv_reg* state);

#ifdef __cplusplus
}
#endif

#endif  // KIV_DISCOVERY_NATIVE_H_
