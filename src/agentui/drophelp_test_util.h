#ifndef KIV_AGENTUI_DROPHELP_TEST_UTIL_H_
#define KIV_AGENTUI_DROPHELP_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentui/drophelp.h"
#include "agentui/drophelp_headless_linux.h"
#include "agentui/drophelp_ring.h"
#include "agentui/headless_linux.h"
#include "agentui/native.h"
#include "base/clock.h"
#include "base/context.h"
#include "sim/main_queue.h"
#include "sim/scene.h"
#include "sim/state.h"

namespace kiv::agentui {

// A simulated Mac with a GUI login session, the main queue on a fake clock
// and the test's thread as the main thread, and the Drophelp application
// prepared.
class DrophelpSceneTest : public ::testing::Test {
 protected:
  DrophelpSceneTest() {
    sim::Config config = sim::DefaultConfig();
    config.GuiSession = true;
    config.Displays[0].Width = 1440;
    config.Displays[0].Height = 900;
    sim::State::Get().Reset(config);
    sim::MainQueue::Get().UseClock(clock);
    sim::MainQueue::Get().Drain();
    ResetHeadless();
    EXPECT_EQ(kiv_dh_prepare(), 1);
  }
  ~DrophelpSceneTest() override {
    sim::MainQueue::Get().Drain();
    ResetHeadless();
    sim::MainQueue::Get().UseClock(base::SystemClock());
    sim::State::Get().Reset(sim::DefaultConfig());
  }

  // Waits, serving the main queue, until done() holds; false only when it
  // never does (a minute guards against a hang, not against a slow machine).
  static bool Eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      sim::MainQueue::Get().Drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static std::vector<headless::DrophelpRecord> Records() { return headless::DrophelpRecords(); }
  static headless::DrophelpRecord Last() {
    std::vector<headless::DrophelpRecord> all = Records();
    return all.empty() ? headless::DrophelpRecord{} : all.back();
  }
  // Waits until a question is shown and returns its id.
  static uint64_t AskedID() {
    uint64_t id = 0;
    Eventually([&id] {
      id = Last().Request;
      return id != 0;
    });
    return id;
  }

  base::FakeClock clock;
};

// The same with the window model started, with a recording quit and log.
class DrophelpTest : public DrophelpSceneTest {
 protected:
  DrophelpTest() {
    model = StartDrophelp([this] { quit(); }, [this](const std::string& line) { log(line); });
  }
  ~DrophelpTest() override { model.reset(); }

  int Quits() {
    std::lock_guard<std::mutex> lock(mu);
    return quits;
  }
  std::vector<std::string> Logged() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }

  // Returns once the click loop has acted on every click queued so far. It
  // acts on one click at a time in queue order, so the question asked here
  // is denied only after those.
  void ActOnQueuedClicks() {
    std::future<base::Result<Consent>> asked = std::async(std::launch::async, [this] {
      return model->Ask(base::Context::Background(), "queue@example.com", "");
    });
    const uint64_t id = AskedID();
    ASSERT_NE(id, 0u);
    DrophelpActionQueue().Push(kDrophelpDeny, id);
    base::Result<Consent> got = asked.get();
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(*got, Consent::Deny);
  }

  std::unique_ptr<Drophelp> model;

 private:
  void quit() {
    std::lock_guard<std::mutex> lock(mu);
    ++quits;
  }
  void log(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  }

  std::mutex mu;
  int quits = 0;
  std::vector<std::string> lines;
};

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_DROPHELP_TEST_UTIL_H_
