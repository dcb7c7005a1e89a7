/*
 * Builds the closed-queue sentinel once; it is never destroyed.
 */
#include "base/queue.h"

namespace kiv::base {

const Error& ErrQueueClosed() {
  static const Error& err = *new Error(Error::Sentinel("base: queue closed"));
  return err;
}

}  // namespace kiv::base
