#ifndef KIV_DISCOVERY_REGISTRATION_H_
#define KIV_DISCOVERY_REGISTRATION_H_

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "discovery/native.h"
#include "discovery/service.h"

namespace kiv::discovery {

// A service registered with the mDNS responder. A task of its own processes
// the responder's later results until Close; it is the only user of the
// native registration meanwhile. Destroying a registration closes it.
class Registration {
 public:
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  // The instance name the responder registered; after a name conflict it
  // differs from the Service's Instance.
  const std::string& Name() const { return name_; }

  // Stops the result task, waits for it and withdraws the service, within
  // about 250 ms. Works once however often it is called, from any thread; a
  // later call waits for the first to finish. Always answers none.
  base::Error Close();

 private:
  friend base::Result<std::unique_ptr<Registration>> Register(const base::Context&, Service,
                                                              base::Clock&);

  explicit Registration(kiv_reg* reg) : reg_(reg) {}

  // Runs the result task until stop_ is set.
  void serve();

  // Deregisters and frees the native state; afterwards the registration
  // holds none.
  void release();

  std::string name_;
  kiv_reg* reg_;
  base::Event stop_;
  base::Event done_;
  std::once_flag closeOnce_;
  std::thread task_;
};

// Registers s as a "_kivremote._tcp" service in "local." on s.Port after
// replacing its Addrs with localIPs(), and returns once the responder has
// confirmed it: at most 10 s on clock, or until ctx ends. A failure leaves
// nothing registered. Errors are the registration's own texts, such as
// "DNSServiceRegister: dns_sd error -65537" when no responder runs; those
// that say no responder could be reached are also ErrNoResponder().
base::Result<std::unique_ptr<Registration>> Register(const base::Context& ctx, Service s,
                                                     base::Clock& clock = base::SystemClock());

// The sentinel below the errors of a registration that found no mDNS
// responder to talk to.
const base::Error& ErrNoResponder();

}  // namespace kiv::discovery

#endif  // KIV_DISCOVERY_REGISTRATION_H_
