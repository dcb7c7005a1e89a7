/*
 * Runs the serving loop's DNS-SD advertisement on top of Register.
 */
#include "discovery/advertise.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/gofmt.h"
#include "base/log.h"
#include "discovery/native.h"
#include "discovery/registration.h"

namespace kiv::discovery {

void PrepareProcess() { kiv_reg_prepare(); }

void Advertise(const base::Context& ctx, Service s, base::Clock& clock) {
  // Copied now because s is moved into Register below.
  uint16_t port = s.Port;
  base::Result<std::unique_ptr<Registration>> reg = Register(ctx, std::move(s), clock);
  if (!reg.ok()) {
    if (!ctx.Err()) {
      std::string hint;
      // Only a missing responder gets the platform's hint appended.
      if (reg.error().Is(ErrNoResponder())) hint = std::string(". ") + kiv_reg_responder_hint();
      base::Logf("[DISCOVERY] unavailable; manual addressing works: {}{}", reg.error(), hint);
    }
    return;
  }
  // Once registered, the task blocks until ctx ends and only then closes the registration.
  base::Logf("[DISCOVERY] registered {}._kivremote._tcp.local port={}", (*reg)->Name(), port);
  (void)ctx.WaitDone();
  // Close cannot fail: withdrawing is deallocating the service reference.
  (void)(*reg)->Close();
  base::Log("[DISCOVERY] deregistered");
}

}  // namespace kiv::discovery
