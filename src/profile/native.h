#ifndef KIV_PROFILE_NATIVE_H_
#define KIV_PROFILE_NATIVE_H_

#include <stdint.h>

// The platform side of the system profile: small functions that each fill a
// fixed record, and the change watcher. Strings are NUL-terminated UTF-8 in
// fixed arrays. Every function opens and releases its own system objects,
// so any thread may call any of them at any time.

#ifdef __cplusplus
extern "C" {
#endif

// The primary network: interface name, service name and routers.
typedef struct kiv_primary_net {
  char iface[32];
  char name[256];
  char router4[64];
  char router6[64];
} kiv_primary_net;

// One active display, sized as it is oriented.
typedef struct kiv_display {
  uint32_t width;
  uint32_t height;
  uint32_t scale;    // pixels per point in percent
  uint32_t refresh;  // Hz, 0 when unknown
  int32_t primary;   // non-zero for the main display
} kiv_display;

// One graphics processor.
typedef struct kiv_gpu {
  char name[256];
  int32_t cores;  // 0 when unknown
} kiv_gpu;

// Fills out (zeroed first) and returns non-zero when out->iface is not empty.
int kiv_primary_network(kiv_primary_net* out);

// The interface's link speed in bits per second; 0 when unknown.
uint64_t kiv_link_speed(const char* iface);

// The flags of the 16-byte IPv6 address on the interface, with the bits
// anycast 0x1, tentative 0x2, duplicated 0x4, detached 0x8, deprecated 0x10,
// temporary 0x80 and secured 0x400; -1 when the address is not found.
int kiv_in6_flags(const char* iface, const uint8_t* addr);

// Fills at most max (never more than 16) display records; returns the count.
int kiv_displays(kiv_display* out, int max);

// Fills at most max GPU records; returns the count.
int kiv_gpus(kiv_gpu* out, int max);

// 1 with *percent (0..100) and *on_ac set when an internal battery is found,
// else 0.
int kiv_battery(int* percent, int* on_ac);

// 1 for solid-state, 2 for rotational media, 0 when unknown, for a device
// name such as "sda1".
int kiv_disk_media(const char* bsd_name);

// A running change watcher; owned by the caller until kiv_profile_watch_stop.
typedef struct kiv_profile_watcher kiv_profile_watcher;

// Starts a watcher that writes one byte of value 1 to fd for each change of
// the network configuration, the mounted file systems, the signed-in user
// or the free space of the reported volumes; null when it cannot start.
// Write failures (a full pipe) are ignored.
kiv_profile_watcher* kiv_profile_watch(int fd);

// Stops and frees the watcher; returns once no callback can write any more.
// Does nothing for null.
void kiv_profile_watch_stop(kiv_profile_watcher* watcher);

#ifdef __cplusplus
}
#endif

#endif  // KIV_PROFILE_NATIVE_H_
