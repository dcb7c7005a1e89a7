#ifndef KIV_PLAYER_TEST_VIEWER_H_
#define KIV_PLAYER_TEST_VIEWER_H_

// Tests only: a presenting viewer's session over an in-memory pipe.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "net/pipe.h"
#include "proto/presentation.h"
#include "transport/peer.h"
#include "transport/session.h"

namespace kiv::player::testing {

using namespace std::chrono_literals;

// A session whose control channel is one end of a pipe; the viewer's end is
// read by a task of its own into a list of results.
class presentationViewer {
 public:
  presentationViewer() {
    auto [agentEnd, viewerEnd] = net::Pipe();
    session = std::make_shared<transport::Session>();
    session->Control = std::make_shared<transport::Peer>(std::shared_ptr<net::Conn>(std::move(agentEnd)));
    far_ = std::make_shared<transport::Peer>(std::shared_ptr<net::Conn>(std::move(viewerEnd)));
    std::tie(session->Context, end_) = base::WithCancel(base::Context::Background());
    reader_ = std::thread([this] { readAll(); });
  }
  presentationViewer(const presentationViewer&) = delete;
  presentationViewer& operator=(const presentationViewer&) = delete;
  ~presentationViewer() {
    end_();
    (void)session->Control->Conn->Close();
    reader_.join();
  }

  // Ends the session as a hang-up would.
  void hangUp() { end_(); }

  std::optional<proto::AIPresentationResult> next(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !results_.empty(); })) return std::nullopt;
    auto r = results_.front();
    results_.pop_front();
    return r;
  }
  // The statuses of presentation id, in order, until count have come.
  std::vector<std::string> statusesOf(uint64_t id, size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      auto it = std::find_if(results_.begin(), results_.end(), [&](const auto& r) { return r.ID == id; });
      if (it != results_.end()) {
        out.push_back(it->Status + (it->Error.empty() ? "" : " " + it->Error));
        results_.erase(it);
        continue;
      }
      if (cv_.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    return out;
  }
  size_t waiting() {
    std::lock_guard lock(mu_);
    return results_.size();
  }
  // The next status, or "" when none came in time.
  std::string nextStatus(std::chrono::milliseconds timeout = 5s) {
    auto r = next(timeout);
    return r ? r->Status + (r->Error.empty() ? "" : " " + r->Error) : "";
  }

  std::shared_ptr<transport::Session> session;

 private:
  void readAll() {
    for (;;) {
      auto m = far_->Read();
      if (!m.ok()) return;
      if (const auto* r = m->As<proto::AIPresentationResult>()) {
        std::lock_guard lock(mu_);
        results_.push_back(*r);
        cv_.notify_all();
      }
    }
  }

  std::shared_ptr<transport::Peer> far_;
  base::CancelFunc end_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<proto::AIPresentationResult> results_;
};

}  // namespace kiv::player::testing

#endif  // KIV_PLAYER_TEST_VIEWER_H_
