#ifndef KIV_INPUT_ENGINE_H_
#define KIV_INPUT_ENGINE_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "input/errors.h"
#include "input/event.h"
#include "proto/message.h"

namespace kiv::input {

// A check run inside the engine's locks before a message is handled. It
// returns the function to run when the handling ends, or the error that
// refuses the message.
using Guard = std::function<base::Result<std::function<void()>>()>;

// The pixel position (value) within a desktop axis (origin, extent) as a
// coordinate normalised to 0..65535: the middle of the pixel's share.
base::Result<int32_t> Normalize(int32_t value, int32_t origin, int32_t extent);

class Hub;

// One controller: the input of one session. It turns messages into events,
// sends them through its hub and remembers what it holds down, releasing all
// of it on request, after a failed send and when it closes. Any task may call
// it; every call but SetArea takes the hub's mutex, then the engine's.
class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The captured area in pixels that Pointer and Wheel coordinates refer to;
  // 0 x 0 until set. Takes only the engine's mutex.
  void SetArea(int32_t left, int32_t top, int32_t width, int32_t height);

  // Handles one input message.
  base::Error Handle(const proto::Message& msg);

  // Handles one message after guard (when set) allowed it.
  base::Error HandleGuarded(const proto::Message& msg, const Guard& guard);

  // Releases everything this controller holds.
  base::Error Reset();

  // Marks the controller closed and releases what it holds; when that worked
  // the hub forgets it, else the hub retries the release later.
  base::Error Close();

 private:
  friend class Hub;
  Engine(Hub& hub, Backend& backend) : hub_(hub), backend_(backend) {}

  base::Result<std::vector<Event>> buildLocked(const proto::Message& msg);
  base::Result<std::vector<Event>> pointerLocked(const proto::Pointer& msg);
  base::Result<std::vector<Event>> wheelLocked(const proto::Wheel& msg);
  base::Result<std::vector<Event>> locksLocked(const proto::LockState& msg);
  base::Result<Event> positionLocked(int32_t x, int32_t y);
  base::Error releaseLocked();

  std::mutex mu_;
  Hub& hub_;
  bool closed_ = false;
  Backend& backend_;
  int32_t left_ = 0;
  int32_t top_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  struct keyID {
    uint16_t vk = 0;
    uint16_t scan = 0;
    uint32_t flags = 0;
    auto operator<=>(const keyID&) const = default;
  };
  std::set<keyID> keys_;
  uint8_t buttons_ = 0;  // bit b-1 while button b is held
};

// The agent's one owner of the input backend. It counts every key and button
// that any controller holds, so that a thing pressed by two viewers reaches
// the Mac once and is released when the last lets go. Lives as long as the
// agent; the backend must outlive it.
class Hub {
 public:
  explicit Hub(Backend& backend) : backend_(backend) {}
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A new controller with no holds and a 0 x 0 area.
  std::shared_ptr<Engine> Controller();

  // Releases every controller's holds and forgets the closed controllers
  // whose release worked; the errors of the others are joined.
  base::Error Reset();

 private:
  friend class Engine;
  struct holdID {
    Engine::keyID key;
    PointerButton button = 0;
    auto operator<=>(const holdID&) const = default;
  };
  using HoldSet = std::set<holdID>;
  using HoldCounts = std::map<holdID, int>;

  static bool transition(const Event& event, HoldSet& holder, HoldCounts& counts);
  static HoldSet holdsOf(const Engine& engine);
  base::Error sendLocked(Engine& engine, const std::vector<Event>& batch);
  base::Error retryClosedLocked();

  std::mutex mu_;
  Backend& backend_;
  HoldCounts held_;
  std::set<std::shared_ptr<Engine>> controllers_;
};

// The fields of an AI viewer's click or scroll request that SendAIMouse
// reads, with the size of the captured display the request's picture shows.
struct AIMouse {
  std::string Operation;
  std::string Direction;
  std::string Button;
  uint32_t X = 0;
  uint32_t Y = 0;
  uint32_t Steps = 0;
  uint32_t NativeWidth = 0;
  uint32_t NativeHeight = 0;
};

// Takes one message and sends it to a controller.
using SendFunc = std::function<base::Error(const proto::Message&)>;

// Turns an AI viewer's "scroll" into one Wheel and anything else (a "click")
// into a press and a release of its button, at the request's position; a
// position outside the picture is refused and nothing is sent. Returns the
// first error of send.
base::Error sendAIMouse(const AIMouse& mouse, const SendFunc& send);

// SendAIMouse of an AIRequest against the still session's current AIResult.
template <class Request, class Result>
base::Error SendAIMouse(const Request& request, const Result& result, const SendFunc& send) {
  return sendAIMouse(AIMouse{request.Operation, request.Direction, request.Button, request.X,
                             request.Y, request.Steps, result.NativeWidth, result.NativeHeight},
                     send);
}

// The NewHub of the agent: a hub over backend with no holds and no
// controllers.
std::unique_ptr<Hub> NewHub(Backend& backend);

}  // namespace kiv::input

#endif  // KIV_INPUT_ENGINE_H_
