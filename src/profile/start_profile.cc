/*
 * Runs one thread per TLS screen session. The thread publishes the collected profile on the
 * control channel as schema 2, under a context that ends with the session's context or with the
 * returned stop function. When change notifications cannot be had, the failure is logged and
 * publishing still runs with an empty Watch.
 */
#include "profile/start_profile.h"

#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "net/tls.h"
#include "profile/collect.h"
#include "profile/watch.h"
#include "proto/profile.h"

namespace kiv::profile {
namespace {

// One publisher task and what its stop function needs.
struct Publisher {
  base::CancelFunc cancel;
  std::thread thread;
  // Makes repeated or concurrent stop calls cancel and join only once.
  std::once_flag once;
  ~Publisher() {
    // Joins when the last stop function is dropped without being called.
    if (thread.joinable()) thread.join();
  }
};

bool TLSScreenSession(const transport::Session& session) {
  if (session.ClientHello.Kind != proto::SessionKind::Screen || !session.Control) return false;
  return dynamic_cast<const net::TlsConn*>(session.Control->Conn.get()) != nullptr;
}

}  // namespace

std::function<void()> StartProfileWith(transport::Session& session, std::function<proto::Profile()> collect,
                                       base::Clock& clock) {
  if (!TLSScreenSession(session)) return [] {};
  auto publisher = std::make_shared<Publisher>();
  auto [ctx, cancel] = base::WithCancel(session.Context);
  publisher->cancel = cancel;
  Watch watch;
  if (base::Result<Watch> w = Changes(ctx); w.ok()) {
    watch = std::move(*w);
  } else {
    base::Logf("[PROFILE] notifications unavailable: {}", w.error().Text());
  }
  std::shared_ptr<transport::Peer> control = session.Control;
  // clock is held by reference and must outlive the thread. control is held so the peer stays
  // alive while sending.
  publisher->thread = std::thread([ctx = ctx, watch, control, collect = std::move(collect), &clock] {
    auto send = [&](const proto::Profile& p) { return control->Send(proto::SystemProfile{p, 2}); };
    const base::Error err = Publish(ctx, watch.Changes, kProfileDebounce, collect, send, clock);
    // Errors caused by cancellation are not logged.
    if (err && !ctx.Err()) base::Logf("[PROFILE] {}", err.Text());
    if (watch.Stop) watch.Stop();
  });
  return [publisher] {
    std::call_once(publisher->once, [&] {
      publisher->cancel();
      publisher->thread.join();
    });
  };
}

std::function<void()> StartProfile(transport::Session& session, const std::string& agentVersion) {
  return StartProfileWith(
      session, [agentVersion] { return Collect(agentVersion); }, base::SystemClock());
}

}  // namespace kiv::profile
