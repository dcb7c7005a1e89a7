#include "input/errors.h"

namespace kiv::input {

const base::Error& ErrAccessibilityMissing() {
  static const base::Error& err =
      *new base::Error(base::Error::Sentinel("input: Accessibility permission missing on the Mac"));
  return err;
}

const base::Error& ErrCaptureNotReady() {
  static const base::Error& err =
      *new base::Error(base::Error::Sentinel("input: capture is not ready"));
  return err;
}

const base::Error& ErrEventNotCreated() {
  static const base::Error& err =
      *new base::Error(base::Error::Sentinel("input: CGEvent could not be created"));
  return err;
}

const base::Error& ErrIncompleteInjection() {
  static const base::Error& err = *new base::Error(base::Error::Sentinel("incomplete injection"));
  return err;
}

}  // namespace kiv::input
