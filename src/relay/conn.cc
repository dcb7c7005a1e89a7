#include "relay/conn.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/pool.h"
#include "base/queue.h"
#include "base/sync.h"

namespace kiv::relay {

namespace {

constexpr size_t kIncomingMessages = 16;
// The data messages a Write sends in one write to the relay connection
// before it looks again whether the Conn was closed.
constexpr size_t kWriteBurst = 4 * kDataMessageLimit;

base::Error InvalidDataMessage() { return base::Error("relay sent an invalid data message"); }

// A clean close of the viewer or of the connection reads as end of stream.
base::Error EndOfReading(const base::Error& err) {
  if (const auto* closed = err.As<net::CloseError>()) {
    if (closed->code == net::kCloseNormalClosure || closed->code == net::kCloseGoingAway) return base::ErrEOF();
  }
  if (err.Is(base::ErrClosed())) return base::ErrEOF();
  return err;
}

bool Passed(net::Deadline deadline) {
  return deadline != net::Deadline{} && deadline <= std::chrono::steady_clock::now();
}

// Never ready: arming it runs a test's step at its place among the sources.
class seamSource final : public base::WaitSource {
 public:
  seamSource(const std::function<void(const base::Context&)>& step, const base::Context& closed)
      : step_(step), closed_(closed) {}
  bool Arm(const std::shared_ptr<base::Waker>&) override {
    if (step_) step_(closed_);
    return false;
  }
  void Disarm(const std::shared_ptr<base::Waker>&) override {}

 private:
  const std::function<void(const base::Context&)>& step_;
  const base::Context& closed_;
};

}  // namespace

// What the Conn's pump and closing task work on. The Conn owns it and frees
// it once both tasks are done: the WebSocket and the network connection
// under it go before the destructor returns, never later on a pool thread.
struct Conn::State {
  std::shared_ptr<net::WebSocket> ws;
  relay::Timings timings;
  base::Clock& clock;
  // Serialises writes.
  std::mutex writeMu;
  base::Queue<net::Bytes> incoming{kIncomingMessages};
  // Set by the pump before it closes incoming.
  base::Error readErr;
  // Ends when the Conn is closed.
  base::Context closed;
  base::CancelFunc markClosed;
  std::atomic<bool> closeOnce{false};
  // The pump and the closing task, which the Conn's destructor waits for.
  base::WaitGroup background;

  State(std::shared_ptr<net::WebSocket> socket, const relay::Timings& t, base::Clock& c)
      : ws(std::move(socket)), timings(t), clock(c) {
    std::tie(closed, markClosed) = base::WithCancel(base::Context::Background());
  }
};

Conn::Conn(Setup setup)
    : state_(std::make_unique<State>(std::move(setup.ws), setup.timings, *setup.clock)),
      local_(std::move(setup.local)),
      remote_(std::move(setup.remote)),
      session_(std::move(setup.session)),
      attempt_(setup.attempt),
      syncRoute_(std::move(setup.syncRoute)),
      betweenLooks_(std::move(setup.betweenLooks)) {
  net::WebSocket* ws = state_->ws.get();
  const relay::Timings timings = state_->timings;
  ws->SetReadLimit(static_cast<int64_t>(kDataMessageLimit));
  static_cast<void>(ws->SetReadDeadline(net::After(timings.Silence)));
  ws->SetPingHandler([ws, timings](std::span<const uint8_t> payload) -> base::Error {
    static_cast<void>(ws->SetReadDeadline(net::After(timings.Silence)));
    base::Error err = ws->WriteControl(net::WsType::kPong, payload, net::After(timings.Pong));
    if (err && !err.Is(base::ErrTimeout()) && !err.Is(net::ErrCloseSent())) return err;
    return {};
  });
  state_->background.Add(1);
  // Done is the last thing either task does with the State: the destructor
  // frees it as soon as the count is zero.
  base::RunOnPool([state = state_.get()] {
    Pump(*state);
    state->background.Done();
  });
}

Conn::~Conn() {
  Shut(*state_);
  state_->background.WaitZero();
}

void Conn::Pump(State& state) {
  base::Error err;
  for (;;) {
    base::Result<net::WsMessage> msg = state.ws->ReadMessage();
    if (!msg.ok()) {
      err = msg.error();
      break;
    }
    if (msg->type != net::WsType::kBinary || msg->data.empty()) {
      err = InvalidDataMessage();
      break;
    }
    static_cast<void>(state.ws->SetReadDeadline(net::After(state.timings.Silence)));
    if (state.incoming.Push(state.closed, msg->data)) return;
  }
  // A Conn closed by its owner keeps reporting the closed-connection error.
  if (state.closed.Err()) return;
  state.readErr = EndOfReading(err);
  state.incoming.Close();
  Shut(state);
}

void Conn::Shut(State& state) {
  // Closed before any caller returns, also one that lost the race to send
  // the close frame: a write after a read saw the end must be refused.
  state.markClosed();
  if (state.closeOnce.exchange(true)) return;
  state.background.Add(1);
  base::RunOnPool([state = &state] {
    state->clock.Sleep(state->timings.CloseDelay);
    // No chunk starts once the Conn is closed, and the WebSocket puts the
    // close frame after a chunk still on the wire. Waiting for writeMu
    // instead would let a write stuck without a deadline keep the
    // connection open for good.
    static_cast<void>(state->ws->WriteControl(net::WsType::kClose,
                                              net::FormatCloseMessage(net::kCloseNormalClosure, ""),
                                              net::After(state->timings.CloseWrite)));
    static_cast<void>(state->ws->Close());
    state->background.Done();
  });
}

base::Result<size_t> Conn::Take(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), current_.size() - offset_);
  std::copy_n(current_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buf.begin());
  offset_ += n;
  if (offset_ == current_.size()) {
    current_.clear();
    offset_ = 0;
  }
  return n;
}

base::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (offset_ < current_.size()) return Take(buf);
  for (;;) {
    net::Deadline deadline;
    {
      std::lock_guard lock(deadlineMu_);
      deadline = readDeadline_;
    }
    if (Passed(deadline)) return base::ErrTimeout();
    std::optional<net::Bytes> msg;
    size_t ready = 0;
    seamSource seam(betweenLooks_, state_->closed);
    if (deadline == net::Deadline{}) {
      ready = base::Wait(state_->incoming.Receive(&msg), seam, state_->closed.Done(), deadlineChanged_);
    } else {
      ready = base::Wait(state_->incoming.Receive(&msg), seam, state_->closed.Done(), deadlineChanged_,
                         base::Until(base::SystemClock(), deadline));
    }
    if (ready == 3) continue;
    if (ready == 4) return base::ErrTimeout();
    if (ready == 2) msg = state_->incoming.TryPop();
    if (msg) {
      current_ = std::move(*msg);
      offset_ = 0;
      return Take(buf);
    }
    // Only the pump closes the queue, just before it closes the Conn: a
    // reader that saw that close before the queue's end still reports why
    // reading ended.
    if (!state_->incoming.IsClosed()) return base::ErrClosed();
    // The reader that sees the end must find the Conn closed already.
    Shut(*state_);
    return state_->readErr;
  }
}

base::Error Conn::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(state_->writeMu);
  for (size_t done = 0; done < data.size();) {
    if (state_->closed.Err()) return base::ErrClosed();
    size_t n = std::min(kWriteBurst, data.size() - done);
    base::Error err = state_->ws->WriteMessages(net::WsType::kBinary, data.subspan(done, n), kDataMessageLimit);
    if (err) return err.Is(base::ErrTimeout()) ? base::ErrTimeout() : err;
    done += n;
  }
  return {};
}

base::Error Conn::Close() {
  Shut(*state_);
  return {};
}

base::Error Conn::SetReadDeadline(net::Deadline deadline) {
  {
    std::lock_guard lock(deadlineMu_);
    readDeadline_ = deadline;
  }
  deadlineChanged_.Notify();
  return {};
}

base::Error Conn::SetWriteDeadline(net::Deadline deadline) {
  static_cast<void>(state_->ws->SetWriteDeadline(deadline));
  return state_->ws->NetConn()->SetWriteDeadline(deadline);
}

base::Error Conn::AcceptSync(const base::Context& ctx, uint64_t attempt) {
  if (!syncAccept_) return base::Error("no relay sync listener");
  KIV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> sync, DialSync(ctx, attempt));
  std::unique_ptr<net::Conn> conn = std::move(sync);
  base::Error err = syncAccept_(ctx, conn);
  if (err && conn) static_cast<void>(conn->Close());
  return err;
}

base::Result<std::unique_ptr<Conn>> Conn::DialSync(const base::Context& ctx, uint64_t attempt) {
  if (!syncRoute_ || attempt == 0) return base::Error("no relay sync route");
  return dialSync(ctx, *syncRoute_, attempt);
}

namespace {

Addr AddrOf(const SyncRoute& route, std::string peer) {
  return {route.Endpoint.Address(), route.Endpoint.Host, std::move(peer)};
}

// Reads the relay's "ready" within the ready time; the end of ctx closes ws
// and gives ctx's error. other is the text of any other message.
base::Error AwaitReady(const base::Context& ctx, const std::shared_ptr<net::WebSocket>& ws, const SyncRoute& route,
                       const char* other) {
  base::StopFunc stop = base::AfterFunc(ctx, [ws] { static_cast<void>(ws->Close()); });
  base::Error err = ws->SetReadDeadline(net::After(route.Timings.Ready));
  base::Result<Message> msg = err ? base::Result<Message>(err) : readControl(*ws);
  if (!stop()) return ctx.Err();
  if (!msg.ok()) return msg.error();
  if (msg->Type != "ready") return base::Error(other);
  return {};
}

// One data connection of a pair, up to its "ready".
base::Result<std::shared_ptr<net::WebSocket>> OpenData(const base::Context& ctx, const SyncRoute& route,
                                                       const char* channel) {
  Hello hello = route.Base;
  hello.Channel = channel;
  KIV_ASSIGN_OR_RETURN(Opened opened, open(ctx, route.Endpoint, route.Identity, std::move(hello), route.Timings,
                                           *route.Clock));
  base::Error err;
  if (opened.reply.Type != "ok") {
    err = base::Error("relay sent an unexpected data reply");
  } else {
    err = AwaitReady(ctx, opened.ws, route, "relay sent an unexpected message before ready");
  }
  if (err) {
    static_cast<void>(opened.ws->Close());
    return err;
  }
  return opened.ws;
}

std::unique_ptr<Conn> ConnOf(std::shared_ptr<net::WebSocket> ws, const SyncRoute& route, uint64_t attempt,
                             std::shared_ptr<const SyncRoute> syncRoute) {
  Conn::Setup setup;
  setup.ws = std::move(ws);
  setup.local = AddrOf(route, route.Identity.Fingerprint());
  setup.remote = AddrOf(route, route.Viewer);
  setup.session = route.Base.Session;
  setup.attempt = attempt;
  setup.syncRoute = std::move(syncRoute);
  setup.timings = route.Timings;
  return std::make_unique<Conn>(std::move(setup));
}

}  // namespace

base::Result<DataConns> openDataPair(const base::Context& ctx, const std::shared_ptr<const SyncRoute>& route) {
  auto [pairCtx, cancel] = base::WithCancel(ctx);
  base::Result<std::shared_ptr<net::WebSocket>> video = base::Error("relay: video connection not opened");
  auto run = [&, pairCtx = pairCtx, cancel = cancel](const char* channel) {
    base::Result<std::shared_ptr<net::WebSocket>> ws = OpenData(pairCtx, *route, channel);
    if (!ws.ok()) cancel();
    return ws;
  };
  std::thread videoTask([&] { video = run("video"); });
  base::Result<std::shared_ptr<net::WebSocket>> control = run("control");
  videoTask.join();
  cancel();
  if (!video.ok() || !control.ok()) {
    if (video.ok()) static_cast<void>((*video)->Close());
    if (control.ok()) static_cast<void>((*control)->Close());
    return base::Error::Join({video.ok() ? base::Error() : video.error(),
                              control.ok() ? base::Error() : control.error()});
  }
  return DataConns{ConnOf(std::move(*video), *route, 0, route), ConnOf(std::move(*control), *route, 0, route)};
}

base::Result<std::unique_ptr<Conn>> dialSync(const base::Context& ctx, const SyncRoute& route, uint64_t attempt) {
  if (attempt == 0) return base::Error("invalid sync attempt");
  Hello hello = route.Base;
  hello.Channel = "sync";
  hello.Attempt = std::to_string(attempt);
  KIV_ASSIGN_OR_RETURN(Opened opened, open(ctx, route.Endpoint, route.Identity, std::move(hello), route.Timings,
                                           *route.Clock));
  base::Error err;
  if (opened.reply.Type != "ok" || opened.reply.Fingerprint != route.Identity.Fingerprint()) {
    err = base::Error("relay sent an unexpected sync reply");
  } else {
    err = AwaitReady(ctx, opened.ws, route, "relay sent no sync ready");
  }
  if (err) {
    static_cast<void>(opened.ws->Close());
    return err;
  }
  return ConnOf(std::move(opened.ws), route, attempt, nullptr);
}

}  // namespace kiv::relay
