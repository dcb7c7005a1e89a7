#ifndef KIV_SIM_PERMISSIONS_H_
#define KIV_SIM_PERMISSIONS_H_

#include <atomic>

namespace kiv::sim {

// The privacy permissions of the simulated Mac. Safe from any thread.
class Permissions {
 public:
  Permissions() = default;
  Permissions(const Permissions&) = delete;
  Permissions& operator=(const Permissions&) = delete;

  bool ScreenRecording() const { return screenRecording_.load(); }
  void SetScreenRecording(bool granted) { screenRecording_.store(granted); }
  bool Accessibility() const { return accessibility_.load(); }
  void SetAccessibility(bool granted) { accessibility_.store(granted); }

  // Asks for Screen Recording as the system prompt would: counts the request
  // and grants the permission when the person is scripted to agree. Answers
  // the permission afterwards.
  bool RequestScreenRecording();
  int ScreenRecordingRequests() const { return requests_.load(); }
  void SetGrantOnRequest(bool grant) { grantOnRequest_.store(grant); }

  // Back to the given permissions, no requests counted, requests not granted.
  void Reset(bool screenRecording, bool accessibility);

 private:
  std::atomic<bool> screenRecording_{true};
  std::atomic<bool> accessibility_{true};
  std::atomic<bool> grantOnRequest_{false};
  std::atomic<int> requests_{0};
};

}  // namespace kiv::sim

#endif  // KIV_SIM_PERMISSIONS_H_
