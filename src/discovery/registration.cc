/*
 * Registers a service with the mDNS responder through the native kiv_reg layer and keeps it
 * registered until Close. Register builds the TXT record and starts the native registration. It
 * then polls kiv_reg_wait in 250 ms steps until a reply, cancellation, the 10 s limit or an error.
 * On success it hands the native state to a serve task that keeps polling. Close stops that task
 * before it calls release, so only one thread uses the native state at a time, and it is freed
 * last.
 */
#include "discovery/registration.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "discovery/addresses.h"

namespace kiv::discovery {

namespace {

constexpr auto kReplyTimeout = std::chrono::seconds(10);
// Bounds each kiv_reg_wait call, and with it how soon Register notices cancellation or its
// deadline and how long Close waits for the serve task.
constexpr int32_t kPollMillis = 250;

// kDNSServiceErr_Unknown, which the library answers when it cannot reach
// the responder at all, and kDNSServiceErr_ServiceNotRunning.
constexpr int32_t kUnknown = -65537;
constexpr int32_t kServiceNotRunning = -65563;

// Only these two codes wrap ErrNoResponder; -65537, for example, gives the text
// "DNSServiceRegister: dns_sd error -65537" and also carries the sentinel underneath.
base::Error dnssdError(int32_t code) {
  std::string text = fmt::format("DNSServiceRegister: dns_sd error {}", code);
  if (code == kUnknown || code == kServiceNotRunning) {
    return base::Error::WrapText(ErrNoResponder(), std::move(text));
  }
  return base::Error(std::move(text));
}

}  // namespace

const base::Error& ErrNoResponder() {
  static const base::Error err = base::Error::Sentinel("discovery: no mDNS responder");
  return err;
}

Registration::~Registration() { (void)Close(); }

base::Error Registration::Close() {
  std::call_once(closeOnce_, [this] {
    stop_.Set();
    if (task_.joinable()) {
      done_.WaitSet();
      task_.join();
    }
    release();
  });
  return base::Error();
}

void Registration::serve() {
  bool processing = true;
  while (processing && !stop_.IsSet()) {
    processing = kiv_reg_wait(reg_, kPollMillis) >= 0;
  }
  // A failing kiv_reg_wait ends the loop early, but the task still waits for stop_, so done_ is
  // set only after Close has begun.
  stop_.WaitSet();
  done_.Set();
}

void Registration::release() {
  if (reg_ != nullptr) {
    kiv_reg_stop(reg_);
    std::free(reg_);
    reg_ = nullptr;
  }
}

base::Result<std::unique_ptr<Registration>> Register(const base::Context& ctx, Service s,
                                                     base::Clock& clock) {
  s.Addrs = localIPs();
  KIV_ASSIGN_OR_RETURN(std::string txt, txtRecord(txtPairs(s)));

  // calloc zeroes the state, so replied starts at 0 and ref starts null; release on an early
  // failure then finds no native registration to stop.
  auto* reg = static_cast<kiv_reg*>(std::calloc(1, sizeof(kiv_reg)));
  if (reg == nullptr) {
    return base::Error("DNSServiceRegister: out of memory");
  }
  std::unique_ptr<Registration> r(new Registration(reg));

  int32_t code = kiv_reg_start(reg, s.Instance.c_str(), s.Port, txt.empty() ? nullptr : txt.data(),
                               static_cast<uint16_t>(txt.size()));
  if (code != 0) {
    r->release();
    return dnssdError(code);
  }

  // The deadline is measured on the given clock, so a test clock decides when the 10 s have
  // passed, while each step below waits at most 250 ms in kiv_reg_wait.
  base::TimePoint deadline = clock.Now() + kReplyTimeout;
  for (;;) {
    if (reg->replied != 0) {
      if (reg->err != 0) {
        int32_t err = reg->err;
        r->release();
        return base::Error(fmt::format("DNSServiceRegister reply: dns_sd error {}", err));
      }
      r->name_ = reg->name;
      r->task_ = std::thread([raw = r.get()] { raw->serve(); });
      return r;
    }
    if (base::Error err = ctx.Err()) {
      r->release();
      return base::Error::Wrap(err, "DNSServiceRegister cancelled");
    }
    if (clock.Now() >= deadline) {
      r->release();
      return base::Error(fmt::format("DNSServiceRegister: no reply from mDNSResponder within {}",
                                     base::gofmt::Duration(kReplyTimeout)));
    }
    int32_t waited = kiv_reg_wait(reg, kPollMillis);
    if (waited < 0) {
      r->release();
      return dnssdError(waited);
    }
  }
}

}  // namespace kiv::discovery
