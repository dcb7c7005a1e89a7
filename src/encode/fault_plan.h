#ifndef KIV_ENCODE_FAULT_PLAN_H_
#define KIV_ENCODE_FAULT_PLAN_H_

#include <cstdint>
#include <optional>
#include <vector>

namespace kiv::encode {

// Faults the Linux encoder stand-in plays back so tests can reach the paths a
// real VideoToolbox takes on its own. Process-wide, empty by default, set only
// by tests; nothing a viewer sends reaches it. Every fault is used up once.

// The creation step that a planned creation fault fails.
enum class CreateStep { kSessionCreate, kRequiredProperty, kPrepare };

// Fails the next kiv_vt_create for this codec and latency mode at step with
// status.
struct CreateFault {
  int32_t codec = 0;
  bool lowLatency = false;
  CreateStep step = CreateStep::kSessionCreate;
  int32_t status = 0;
};

// How a planned encode fault fails the next kiv_vt_encode.
enum class EncodeFaultKind {
  kEncodeCall,        // the encode call itself fails
  kDroppedWithError,  // the output callback drops the frame with status
  kOutputError,       // the output callback reports status
  kNoCallback,        // the output callback never runs
};

struct EncodeFault {
  EncodeFaultKind kind = EncodeFaultKind::kEncodeCall;
  int32_t status = 0;
};

struct FaultPlan {
  std::vector<CreateFault> failCreate;
  std::optional<int32_t> hardware;    // reported by the next successful create
  bool rejectDataRateLimits = false;  // the next successful create
  bool hideEncoderID = false;         // the next successful create
  int dropFrames = 0;                 // frames dropped by "rate control", encoder skipped
  std::optional<EncodeFault> failEncode;
  bool ignoreForcedKeyframe = false;  // the next frame with force keyframe
};

// Replaces the plan; ClearFaultPlan empties it.
void SetFaultPlan(FaultPlan plan);
void ClearFaultPlan();

// The plan with what is not yet used up.
FaultPlan CurrentFaultPlan();

}  // namespace kiv::encode

#endif  // KIV_ENCODE_FAULT_PLAN_H_
