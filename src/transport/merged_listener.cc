#include "transport/merged_listener.h"

#include <cassert>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/handoff.h"
#include "base/queue.h"
#include "base/sync.h"
#include "base/wait.h"

namespace kiv::transport {
namespace {

class merged final : public net::Listener {
 public:
  explicit merged(std::vector<std::shared_ptr<net::Listener>> members)
      : members_(std::move(members)), failed_(members_.size()) {
    assert(!members_.empty());
    std::tie(done_, cancel_) = base::WithCancel(base::Context::Background());
    for (const auto& member : members_) {
      tasks_.Go([this, member] { AcceptLoop(*member); });
    }
  }

  ~merged() override {
    static_cast<void>(Close());
    tasks_.Wait();
  }

  base::Result<std::unique_ptr<net::Conn>> Accept() override {
    std::optional<std::unique_ptr<net::Conn>> conn;
    std::optional<base::Error> err;
    switch (base::Wait(done_.Done(), accepted_.Receive(&conn), failed_.Receive(&err))) {
      case 1:
        if (conn) return std::move(*conn);
        break;
      case 2:
        if (err) return *err;
        break;
      default:
        break;
    }
    return base::ErrClosed();
  }

  base::Error Close() override {
    std::lock_guard lock(closeMu_);
    if (closed_) return {};
    closed_ = true;
    cancel_();
    base::Error first;
    for (const auto& member : members_) {
      base::Error err = member->Close();
      if (err && !first) first = err;
    }
    return first;
  }

  std::string Addr() const override { return members_.front()->Addr(); }

 private:
  void AcceptLoop(net::Listener& member) {
    for (;;) {
      base::Result<std::unique_ptr<net::Conn>> conn = member.Accept();
      if (!conn.ok()) {
        base::Error err = conn.error();
        static_cast<void>(failed_.TryPush(err));
        return;
      }
      if (accepted_.Offer(done_, *conn)) {
        static_cast<void>((*conn)->Close());
        return;
      }
    }
  }

  const std::vector<std::shared_ptr<net::Listener>> members_;
  base::Handoff<std::unique_ptr<net::Conn>> accepted_;
  base::Queue<base::Error> failed_;
  base::Context done_;
  base::CancelFunc cancel_;
  std::mutex closeMu_;
  bool closed_ = false;  // under closeMu_
  base::TaskGroup tasks_;
};

}  // namespace

std::unique_ptr<net::Listener> Listeners(std::vector<std::shared_ptr<net::Listener>> members) {
  return std::make_unique<merged>(std::move(members));
}

}  // namespace kiv::transport
