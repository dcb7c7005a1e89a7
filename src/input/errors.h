#ifndef KIV_INPUT_ERRORS_H_
#define KIV_INPUT_ERRORS_H_

#include "base/error.h"

namespace kiv::input {

// "input: Accessibility permission missing on the Mac": the backend refuses
// every event while the process is not trusted. Compared by identity, also
// through the engine's wrapping and joining.
const base::Error& ErrAccessibilityMissing();

// "input: capture is not ready": there is no picture yet to put the pointer
// on. Compared by identity; callers stay silent about it.
const base::Error& ErrCaptureNotReady();

// "input: CGEvent could not be created": the system refused to create an
// event. Compared by identity.
const base::Error& ErrEventNotCreated();

// "incomplete injection": the backend injected fewer events than it was given.
const base::Error& ErrIncompleteInjection();

}  // namespace kiv::input

#endif  // KIV_INPUT_ERRORS_H_
