#include "agent/still_workflows.h"

namespace kiv::agent {

using base::Error;
using base::Result;

namespace {
Error notYet() { return Error("agent: still workflows are not built yet"); }
}  // namespace

Error runStillBatch(stillBatchDesktop&, transport::Session&, stillShotSaved&,
                    const std::vector<proto::AIRequest>&, const std::function<void()>& done,
                    base::Clock&) {
  if (done) done();
  return notYet();
}

Result<std::optional<proto::AIResult>> stillBatchStep(stillBatchDesktop&, bool, const base::Event&,
                                                      const stillCheck&, const proto::AIRequest&) {
  return notYet();
}

Error waitForBatchShot(const base::Context&, stillShotSaved&, uint8_t, const base::Event&,
                       const stillCheck&, base::Clock&) {
  return notYet();
}

int32_t pictureToDisplay(uint32_t at, uint32_t pictureSide, uint32_t nativeSide) {
  if (pictureSide == 0) return 0;
  const uint64_t from = uint64_t{at} * nativeSide / pictureSide;
  const uint64_t to = uint64_t{at + 1} * nativeSide / pictureSide;
  return static_cast<int32_t>((from + to - 1) / 2);
}

}  // namespace kiv::agent
