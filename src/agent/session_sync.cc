/*
 * Runs a session's sync attempts. open checks the counter, the AI grant, allowed and the hub, then
 * either starts an attempt or, while one runs, records its number in reopen_ and cancels it.
 * startLocked joins the hub, derives a cancellable context from the session's and starts run (plus
 * a relay task when relayed). run waits for the channel, a relay error, cancellation or the
 * timeout, serves the link, leaves the membership and starts the pending reopen. wait sets ended_,
 * cancels and waits on done_ and the tasks.
 */
#include "agent/session_sync.h"

#include <limits>
#include <optional>
#include <utility>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/wait.h"
#include "proto/hello.h"
#include "proto/sync.h"
#include "relay/ai_grant.h"
#include "transport/relay_probe.h"

namespace kiv::agent {

namespace {

// The longest text a SyncState carries.
constexpr size_t kMaxStateText = 512;

}  // namespace

// State of one attempt, shared by its run and relay tasks, so it stays valid after the
// controller's fields move on to the next attempt.
struct sessionSync::attempt {
  uint64_t number = 0;
  std::string label;
  std::shared_ptr<kivsync::Member> member;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<transport::SyncQueue> channel;
  // Holds one error; TryPush drops any later one.
  std::shared_ptr<base::Queue<base::Error>> relayErr = std::make_shared<base::Queue<base::Error>>(1);
  std::shared_ptr<base::Event> done;
};

base::Error sessionSync::refuse(uint8_t reason, const std::string& text) {
  return session->Control->Send(proto::SyncState{reason, text});
}

base::Error sessionSync::open() {
  std::lock_guard lock(mu_);
  // Checked before the increment, so a number never wraps to 0, which reopen_ uses for none.
  if (attempt_ == std::numeric_limits<uint64_t>::max()) {
    return refuse(4, "Kiv Sync request counter exhausted.");
  }
  // The number is taken even when the request is then refused.
  const uint64_t number = ++attempt_;
  if (session->AI && !session->AI->Allows(relay::AIGrant::Sync)) {
    return refuse(4, "This AI account does not have Sync access.");
  }
  if (allowed && !allowed()) {
    return refuse(4, "Kiv Sync is not allowed on this computer for this session.");
  }
  if (!hub) return refuse(4, "Kiv Sync is not available on this computer.");
  // After wait nothing starts and nothing is answered.
  if (ended_) return {};
  if (running_) {
    // Only the newest number is kept: two opens during attempt 1 give one restart, under the
    // second's number, once run has ended.
    reopen_ = number;
    cancel_();
    return {};
  }
  return startLocked(number);
}

base::Error sessionSync::startLocked(uint64_t number) {
  auto a = std::make_shared<attempt>();
  a->number = number;
  a->label = proto::ViewerLabel(session->ClientHello);
  std::shared_ptr<transport::Peer> control = session->Control;
  // The hub's later states go straight to the control channel; the callback holds the Peer, not
  // this.
  kivsync::Hub::opened o = hub->Open(a->label, [control](uint8_t reason, const std::string& text) {
    (void)control->Send(proto::SyncState{reason, text});
  });
  // A non-zero reason from the hub is passed on as the refusal.
  if (o.reason != 0) return refuse(o.reason, o.text);
  // A path too long for SyncState would end the session on the send.
  if (o.text.size() > kMaxStateText) {
    // The membership is left before refusing, so the hub holds nothing for it.
    o.member->Leave();
    return refuse(6, "The sync folder could not be opened.");
  }
  a->member = o.member;
  a->done = std::make_shared<base::Event>();
  // done_ follows the newest attempt, so wait waits for the current one.
  done_ = a->done;
  running_ = true;
  // Derived from the session's context, so a session end cancels the attempt too.
  auto [ctx, cancel] = base::WithCancel(session->Context);
  a->ctx = ctx;
  a->cancel = cancel;
  cancel_ = cancel;
  a->channel = expect ? expect(ctx, number) : session->ExpectSyncContext(ctx, number);
  // The relay task runs only with the relay flag on a relayed control connection; only its failure
  // is reported, through relayErr.
  if (relay && transport::Relayed(*session->Control->Conn)) {
    tasks_.Go([this, a] {
      auto [rctx, rcancel] = base::WithTimeout(a->ctx, *clock, channelWait);
      base::Error err = session->AcceptRelaySync(rctx, a->number);
      rcancel();
      if (err) (void)a->relayErr->TryPush(err);
    });
  }
  tasks_.Go([this, a] { run(a); });
  // Reason 0 with the hub's text accepts the request.
  return refuse(0, o.text);
}

void sessionSync::run(const std::shared_ptr<attempt>& a) {
  std::optional<std::shared_ptr<transport::Peer>> channel;
  std::optional<base::Error> relayErr;
  // Index 0 is cancellation, 1 a relay failure, 2 the channel, and 3 the channelWait timeout on
  // the clock.
  switch (base::Wait(a->ctx.Done(), a->relayErr->Receive(&relayErr), a->channel->Receive(&channel),
                     base::After(*clock, channelWait))) {
    case 0:
      break;
    case 1:
      base::Logf("[SYNC] {} attach: {}", a->label, base::gofmt::ErrorText(relayErr.value_or(base::Error())));
      break;
    case 2: {
      // A receive that yields no channel ends the attempt without a link.
      if (!channel) break;
      base::Logf("[SYNC] {} connected", a->label);
      std::shared_ptr<kivsync::Link> link = a->member->Start(a->ctx, *channel, busy);
      link->Done().WaitSet();
      if (base::Error err = link->Err()) base::Logf("[SYNC] {}: {}", a->label, base::gofmt::ErrorText(err));
      break;
    }
    default:
      base::Logf("[SYNC] {} did not open its sync connection", a->label);
  }
  // Cancelling also ends the relay task; Leave ends the membership before any restart.
  a->cancel();
  a->member->Leave();
  base::Error restartErr;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    const uint64_t next = std::exchange(reopen_, 0);
    // A restart needs a pending reopen, no wait yet and a live session; done under the lock so
    // open sees running_ and reopen_ consistently.
    if (next != 0 && !ended_ && !session->Context.Err()) restartErr = startLocked(next);
  }
  if (restartErr) {
    base::Logf("[SYNC] {} restart: {}", a->label, base::gofmt::ErrorText(restartErr));
    // A restart whose state could not be sent closes the session.
    session->Close();
  }
  // Set last, so whoever waits on it knows the membership has been left.
  a->done->Set();
}

void sessionSync::wait() {
  std::shared_ptr<base::Event> done;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    // Dropping the pending reopen keeps the cancelled attempt from restarting.
    reopen_ = 0;
    if (running_ && cancel_) cancel_();
    done = done_;
  }
  if (done) done->WaitSet();
  // Joins the relay tasks as well.
  tasks_.Wait();
}

}  // namespace kiv::agent
