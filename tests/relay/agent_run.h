#ifndef KIV_TESTS_RELAY_AGENT_RUN_H_
#define KIV_TESTS_RELAY_AGENT_RUN_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/wait.h"
#include "net/test_certs.h"
#include "relay/agent.h"
#include "relay/socket.h"

namespace kiv::relaytest {

using namespace std::chrono_literals;
using relay::AgentConfig;
using relay::AgentState;
using relay::Endpoint;
using relay::Group;

// A fresh self-signed agent identity.
inline relay::Identity TestIdentity() {
  net::CertOptions opts;
  opts.commonName = "agent";
  return *relay::IdentityOf(*net::SelfSigned(opts));
}

// Everything an Agent reported, for tests to wait on.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AgentState> states;
  std::vector<std::string> lines;
  std::vector<Group> groups;
  std::vector<std::string> ends;
  std::vector<std::string> kivIDs;
  int enrolled = 0;

  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return pred(); });
  }
  void Add(auto fn) {
    {
      std::lock_guard lock(mu);
      fn();
    }
    cv.notify_all();
  }
  bool HasLine(std::string_view part) {
    return WaitFor([&] {
      for (const auto& l : lines) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
};

// An Agent run against a fake relay on a fake clock. Its end fails the test
// when Run outlives the end of its context by more than kRunEnd: a login
// must end at once, not when the relay's silence would end it.
struct AgentRun {
  static constexpr std::chrono::seconds kRunEnd{10};

  base::FakeClock clock;
  Recorder rec;
  std::unique_ptr<relay::Agent> agent;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread runner;
  base::Event ran;  // set once Run returned

  AgentRun(const Endpoint& endpoint, std::function<void(AgentConfig&)> change = nullptr) {
    AgentConfig config;
    config.Endpoint = endpoint;
    config.Identity = TestIdentity();
    config.Name = "mac";
    config.Clock = &clock;
    config.Factor = [] { return 1.0; };
    config.State = [this](const AgentState& s) { rec.Add([&] { rec.states.push_back(s); }); };
    config.Logf = [this](std::string_view line) { rec.Add([&] { rec.lines.emplace_back(line); }); };
    config.Group = [this](const Group& g) { rec.Add([&] { rec.groups.push_back(g); }); };
    config.End = [this](const std::string& s) { rec.Add([&] { rec.ends.push_back(s); }); };
    config.KivID = [this](const std::string& s) { rec.Add([&] { rec.kivIDs.push_back(s); }); };
    config.Enrolled = [this] { rec.Add([&] { ++rec.enrolled; }); };
    if (change) change(config);
    agent = std::make_unique<relay::Agent>(std::move(config));
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    runner = std::thread([this, c = ctx] {
      agent->Run(c);
      ran.Set();
    });
  }
  ~AgentRun() {
    if (!Stop(kRunEnd)) {
      ADD_FAILURE() << "the relay agent's Run went on for " << kRunEnd.count() << " s after its context ended";
    }
    runner.join();
  }

  // Ends Run's context; whether Run returned within bound.
  bool Stop(std::chrono::milliseconds bound) {
    cancel();
    return base::Wait(ran, base::After(base::SystemClock(), bound)) == 0;
  }

  size_t States() {
    std::lock_guard lock(rec.mu);
    return rec.states.size();
  }
  AgentState State(size_t i) {
    std::lock_guard lock(rec.mu);
    return rec.states.at(i);
  }
  bool WaitStates(size_t n) {
    return rec.WaitFor([&] { return rec.states.size() >= n; });
  }
};

}  // namespace kiv::relaytest

#endif  // KIV_TESTS_RELAY_AGENT_RUN_H_
