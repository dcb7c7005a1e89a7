#ifndef KIV_OVERLAY_TEST_OVERLAY_H_
#define KIV_OVERLAY_TEST_OVERLAY_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "overlay/service.h"
#include "sim/input_events.h"
#include "sim/main_queue.h"
#include "sim/state.h"
#include "sim/window_server.h"

namespace kiv::overlay {

// The one fake clock of the test program: the main queue's, the window
// server's and the overlay's.
inline base::FakeClock& TestClock() {
  static base::FakeClock* clock = new base::FakeClock();
  return *clock;
}

// Serves the process's main queue on a thread of its own for the whole
// program, as the AppKit loop would: it is the main thread.
class MainThread : public ::testing::Environment {
 public:
  void SetUp() override {
    sim::MainQueue::Get().UseClock(TestClock());
    UseClock(TestClock());
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (sim::MainQueue::Get().Drain() == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    });
  }
  void TearDown() override {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One answer a helper got.
struct Answered {
  uint32_t id = 0;
  Verdict verdict = 0;
  uint64_t token = 0;
  bool operator==(const Answered&) const = default;
};

// A simulated Mac with a GUI session, one 1280 x 800 display at scale 1,
// a capture hook that always succeeds, and no overlay running.
class OverlayTest : public ::testing::Test {
 protected:
  OverlayTest() {
    sim::Config config = sim::DefaultConfig();
    config.GuiSession = true;
    sim::State::Get().Reset(config);
    sim::WindowServer::Get().Reset();
    sim::ResetInputSim();
    SetScreen(0, Rect{}, 0);
    // Zero times mean "not yet" to the overlay: keep the clock well away.
    TestClock().Advance(std::chrono::hours(1));
    excludeHook = [this](const std::vector<uint32_t>& numbers) {
      std::lock_guard lock(mu_);
      excludedSets.push_back(numbers);
      return base::Error();
    };
  }
  ~OverlayTest() override {
    WaitTasks();
    EXPECT_EQ(Users(), 0) << "a test left the overlay running";
    excludeHook = {};
    bubbleLife = proto::BubbleLife;
    sim::State::Get().Reset(sim::DefaultConfig());
    sim::WindowServer::Get().Reset();
  }

  // Returns once everything the main queue holds now has run.
  static void Sync() {
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    sim::MainQueue::Get().Post([ran] { ran->set_value(); });
    done.get();
  }

  static void Advance(base::Duration d) {
    TestClock().Advance(d);
    Sync();
  }

  Answer Recorder() {
    return [this](uint32_t id, Verdict v, uint64_t token) {
      std::lock_guard lock(mu_);
      answers.push_back({id, v, token});
    };
  }

  std::vector<Answered> Answers() {
    WaitTasks();
    std::lock_guard lock(mu_);
    return answers;
  }

  std::unique_ptr<Helper> MustJoin(const std::string& name,
                                   std::vector<Colour> palette = {{0, 0xA8, 0x8A}}) {
    auto joined = Join(name, std::move(palette), Recorder());
    EXPECT_TRUE(joined.ok()) << joined.error().Text();
    return joined.ok() ? std::move(*joined) : nullptr;
  }

  static sim::WindowServer& Server() { return sim::WindowServer::Get(); }

  std::mutex mu_;
  std::vector<Answered> answers;
  std::vector<std::vector<uint32_t>> excludedSets;
};

}  // namespace kiv::overlay

#endif  // KIV_OVERLAY_TEST_OVERLAY_H_
