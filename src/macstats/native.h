#ifndef KIV_MACSTATS_NATIVE_H_
#define KIV_MACSTATS_NATIVE_H_

#include <stdint.h>

// The platform side of the process statistics: the own process's memory
// footprint and the system's text values by their sysctl names. Both open and
// release whatever they need, so any thread may call them at any time.

#ifdef __cplusplus
extern "C" {
#endif

// The physical memory footprint of the own process in bytes: the memory it
// has dirtied and that the system must keep for it, resident or swapped out,
// without clean pages of mapped files. 0 when it cannot be read.
uint64_t kiv_footprint(void);

// Copies the text value of the sysctl named name ("kern.osproductversion",
// "kern.osversion", "machdep.cpu.brand_string") into buf, NUL-terminated,
// and answers its length without the NUL. Answers -1 when the value cannot
// be read, is unknown, or does not fit into cap bytes with its NUL.
int32_t kiv_sysctl_string(const char* name, char* buf, int32_t cap);

#ifdef __cplusplus
}
#endif

#endif  // KIV_MACSTATS_NATIVE_H_
